#include "bin/core/core_main.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "api/server.h"
#include "bin/core/cli.h"
#include "bin/core/credentials.h"
#include "bin/core/endpoints.h"
#include "bin/core/logging_setup.h"
#include "config/settings.h"
#include "net/trust_preparation.h"
#include "platform/desktop.h"
#include "platform/secret_store.h"
#include "services/recovery.h"
#include "services/relay.h"
#include "services/sender.h"
#include "services/test_alerts_flag.h"
#include "storage/write_journal.h"
#include "storage/rules.h"
#include "storage/stores.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/processors.h"

namespace quorvane::core {
namespace {

namespace asio = boost::asio;

constexpr const char* kTarget = "Quorvane_core";
constexpr auto kShutdownPoll = std::chrono::milliseconds(250);

constexpr const char* kBanner =
    "  ___                                      \n"
    " / _ \\ _   _  ___  _ ____   ____ _ _ __   ___ \n"
    "| | | | | | |/ _ \\| '__\\ \\ / / _` | '_ \\ / _ \\\n"
    "| |_| | |_| | (_) | |   \\ V / (_| | | | |  __/\n"
    " \\__\\_\\\\__,_|\\___/|_|    \\_/ \\__,_|_| |_|\\___|\n"
    "        Tipply -> StreamElements\n";

void print_out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void print_err(const std::string& text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void print_farewell() {
    print_out(
        "\n"
        "====================================\n"
        "Dzięki za skorzystanie z programu - do zobaczenia\n"
        "====================================\n");
}

// A task the main routine can cancel without waiting for it. The task runs on
// its own strand, so the cancellation is emitted on that strand too.
struct TaskHandle {
    asio::strand<asio::io_context::executor_type> strand;
    std::shared_ptr<asio::cancellation_signal> cancel = std::make_shared<asio::cancellation_signal>();

    void request_cancel() {
        asio::post(strand, [sig = cancel] { sig->emit(asio::cancellation_type::terminal); });
    }
};

template <typename Awaitable>
TaskHandle spawn_task(asio::io_context& io, Awaitable task) {
    TaskHandle handle{asio::make_strand(io)};
    asio::co_spawn(handle.strand, std::move(task), asio::bind_cancellation_slot(handle.cancel->slot(), asio::detached));
    return handle;
}

// Registers for SIGINT and SIGTERM (what `kill`, a logout or a service
// manager sends: the same orderly stop as Ctrl+C); on the first of them logs
// and sets the flag. The signal set stays registered until the process ends,
// so a second signal during the stop is absorbed instead of killing the
// process half-way.
std::unique_ptr<asio::signal_set> start_stop_signal_task(asio::io_context& io, clients::ShutdownFlag flag) {
    auto signals = std::make_unique<asio::signal_set>(io);
    bool registered = false;
    for (int signal : {SIGINT, SIGTERM}) {
        boost::system::error_code ec;
        signals->add(signal, ec);
        registered = registered || !ec;
    }
    if (!registered) return signals;  // no handler: the program runs on, a signal kills it
    signals->async_wait([flag](const boost::system::error_code& error, int) {
        if (error) return;
        QV_INFO(kTarget, "[Program] Otrzymano sygnał zatrzymania (Ctrl+C)...");
        flag->store(true);
    });
    return signals;
}

asio::awaitable<void> run_api_server_task(config::ApiSettings api, storage::MessageStore messages,
                                          storage::RuleStore rules, std::vector<services::SenderEntry> senders,
                                          std::filesystem::path config_path, services::TestAlertsFlag test_alerts,
                                          services::DeliveryLedger ledger) {
    auto result = co_await api::run_api_server(std::move(api), std::move(messages), std::move(rules),
                                               std::move(senders), std::move(config_path), std::move(test_alerts),
                                               std::move(ledger));
    if (!result) QV_ERROR(kTarget, "[API] Nie udało się uruchomić serwera WWW/API: {}", result.error());
}

// The write journal beside the database; none (logged) when it cannot be
// opened, and the program runs on without it.
std::unique_ptr<storage::WriteJournal> open_write_journal(const std::filesystem::path& data_dir) {
    const auto path = storage::write_journal_path(data_dir);
    auto journal = storage::WriteJournal::open(path);
    if (!journal) {
        QV_ERROR(kTarget,
                 "[Storage] Nie można otworzyć pliku {}: {}. Zapisy, których baza danych nie przyjmie, będą "
                 "przechowywane tylko w pamięci.",
                 path.filename().string(), util::os_error_text(journal.error().value()));
        return nullptr;
    }
    if ((*journal)->skipped_lines() > 0) {
        QV_WARN(kTarget,
                "[Storage] Pominięto {} uszkodzonych wierszy pliku {}; alerty, które w nich widać, są traktowane jak "
                "przerwane w trakcie wysyłki, chyba że dalsze wiersze mówią inaczej.",
                (*journal)->skipped_lines(), path.filename().string());
    }
    if ((*journal)->repaired_lines() > 0) {
        QV_WARN(kTarget, "[Storage] Odczytano {} uszkodzonych wierszy pliku {}; uszkodzone znaki zastąpiono znakiem U+FFFD.",
                (*journal)->repaired_lines(), path.filename().string());
    }
    return std::move(*journal);
}

void wait_for_shutdown(const clients::ShutdownFlag& flag) {
    auto next = std::chrono::steady_clock::now();
    while (!flag->load()) {
        next = std::chrono::steady_clock::now() + kShutdownPoll;
        std::this_thread::sleep_until(next);
    }
}

// Threads of the relays' runtime. One relay's steps run one after another, so
// it keeps at most one thread busy, and every spare thread would be woken by
// each hand-off between its tasks only to find the work taken. Many relays
// (multi-user mode) spread their connections, TLS and parsing over a few
// threads, never more than the CPUs the process may use (its affinity mask).
// On 3 allowed CPUs 1 000 receivers join as fast on one thread as on three
// (the feed server is the bound) with about a fifth less CPU; the further
// threads are for a burst of alerts, where each relay's tips connection does
// its own TLS work.
constexpr std::size_t kRelaysPerThread = 250;
constexpr unsigned kMostRelayThreads = 4;

unsigned relay_thread_count(std::size_t relays) {
    const std::size_t wanted = (relays + kRelaysPerThread - 1) / kRelaysPerThread;
    const std::size_t most = std::min<std::size_t>(kMostRelayThreads, util::usable_processors());
    return static_cast<unsigned>(std::clamp<std::size_t>(wanted, 1, most));
}

// The relays' runtime for `threads` threads. The count is also the context's
// concurrency hint: with one thread, work a task hands on stays on that thread
// without locking or waking anyone.
std::unique_ptr<asio::io_context> make_runtime(unsigned threads) {
    try {
        return std::make_unique<asio::io_context>(static_cast<int>(threads));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::abort();
    }
}

// Starts `count` threads that run `io`; a thread that cannot start ends the process.
void start_runtime_threads(asio::io_context& io, unsigned count, std::vector<std::thread>& threads) {
    try {
        for (unsigned i = 0; i < count; ++i) threads.emplace_back([&io] { io.run(); });
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::abort();
    }
}

// Why the data folder cannot be locked, for the log and the console.
std::string folder_lock_failure(const std::filesystem::path& data_dir, std::error_code error) {
    if (error == std::errc::resource_unavailable_try_again)
        return fmt::format("Folder danych {} jest używany przez inny działający Quorvane-core; ten kończy pracę.",
                           config::display_path(data_dir));
    return fmt::format("Nie można zablokować folderu danych {}: {}; ten kończy pracę.", config::display_path(data_dir),
                       util::os_error_text(error.value()));
}

// Ends the process from the start-up with a status; nothing runs after it.
[[noreturn]] void end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

int core_main(int argc, char** argv) {
    // --help, --version and usage errors end the process in here, before any
    // other thread exists.
    config::Args args = read_args(argc, argv);
    // Parsing the root certificates is the slowest step of a start; it runs
    // beside everything up to the clients' first connections, so the local API
    // never waits for it.
    net::TrustPreparation trust(client_trust_targets());
    log::LogWriter log_writer = init_logging();
    print_out("[Quorvane] Starting v1.0.0\n");

    platform::SecretStore& secrets = platform::system_secret_store();
    if (auto status = run_credential_commands(args, secrets)) {
        if (*status != kCommandDone) end_process(*status);
        log_writer.release();
        return 0;
    }

    // Stop signals are taken from here on (the console commands above keep
    // the default Ctrl+C), so a Ctrl+C or SIGTERM at any moment of the start
    // gives the same orderly stop; they are handled on this thread once the
    // start is done.
    asio::io_context signal_io(1);
    auto shutdown = std::make_shared<std::atomic<bool>>(false);
    auto stop_signals = start_stop_signal_task(signal_io, shutdown);

    print_out("[Quorvane] Started v1.0.0\n");
    print_out(kBanner);

    auto loaded = config::load_settings(args.config, config::process_sources(secrets));
    if (!loaded) {
        const auto& error = loaded.error();
        if (error.kind() == config::ConfigError::Kind::CreatedDefault) {
            print_out("Utworzono plik konfiguracji " + config::display_path(error.path()) +
                      ". Uzupełnij dane i uruchom ponownie.\n");
        } else {
            print_err("Błąd konfiguracji: " + config::fmt_config_error(error) + "\n");
        }
        end_process(2);
    }
    config::Settings settings = std::move(*loaded);
    config::apply_cli_overrides(settings, args, secrets);


    // One program per data folder: a second one would deliver every alert again
    // and take the first one's journal for its own.
    auto folder_lock = storage::lock_data_folder(settings.data_dir);
    // A folder that cannot even be made is reported by the database's open below.
    const bool no_folder = !folder_lock && (folder_lock.error() == std::errc::no_such_file_or_directory ||
                                            folder_lock.error() == std::errc::not_a_directory);
    if (!folder_lock && !no_folder) {
        // Never run unlocked: a second core could be running beside this one.
        const std::string text = folder_lock_failure(settings.data_dir, folder_lock.error());
        QV_ERROR(kTarget, "[Program] {}", text);
        print_err(text + "\n");
        log_writer.release();
        end_process(1);
    }

    auto stores = storage::open_stores(settings.data_dir, settings.deduplication_days);
    if (!stores || no_folder) {
        if (stores) {
            QV_ERROR(kTarget, "[Program] {}", folder_lock_failure(settings.data_dir, folder_lock.error()));
        } else {
            QV_ERROR(kTarget, "{}", stores.error().display());
        }
        log_writer.release();
        end_process(1);
    }

    platform::notify_desktop(settings.notifications, "Quorvane", "Moduły uruchomione");

    // What this process knows of deliveries in memory, and the writes the
    // database could not take yet (with their journal, which holds what a
    // stopped run left): shared by every relay and the API.
    services::DeliveryLedger ledger =
        services::make_delivery_ledger(settings.notifications, stores->messages, open_write_journal(settings.data_dir));
    // A database that takes no write for now: the run goes on as in any
    // episode of storage trouble, and the journal's writes wait for it.
    if (stores->write_trouble) ledger.writes->begin_in_trouble(*stores->write_trouble);

    // What an interrupted earlier run left undone, before any relay connects.
    services::RecoveryOutcome recovered = services::recover_unfinished(stores->dedup, stores->messages, ledger,
                                                                       settings.relays, settings.notifications);

    // A stop asked for during the start: nothing more is started.
    signal_io.poll();
    if (shutdown->load()) {
        ledger.writes->flush_and_report();
        print_farewell();
        log_writer.release();
        end_process(0);
    }

    // From here on the work happens in tasks on the runtime's threads: the
    // relays' threads, and one of its own for the local API, which must answer
    // while a relay's thread waits in a store write. Stop signals are taken on
    // this thread, which waits for nothing else, so a stop is never held up by
    // a busy runtime thread.
    const unsigned relay_threads = relay_thread_count(settings.relays.size());
    std::unique_ptr<asio::io_context> runtime = make_runtime(relay_threads);
    asio::io_context& io = *runtime;
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> workers;
    start_runtime_threads(io, relay_threads, workers);
    asio::io_context api_io(1);
    auto test_alerts = services::make_test_alerts_flag(settings.forward_test_alerts);

    std::optional<clients::TipplyEmailClient> tipply_email;
    if (!settings.relays.empty()) {
        // The clients are made here: from now on trust material that cannot be
        // prepared ends the run with status 8.
        trust.require();
        const auto& first = settings.relays.front();
        tipply_email = make_tipply_email_client(first.use_tipply_mail, first.cf_clearance, first.auth_token);
    }
    storage::RuleStore rules = storage::load_rules(settings.base_dir);

    // spawn_relays
    const std::optional<net::TrustPolicy> feed_trust = feed_trust_policy();
    std::vector<TaskHandle> relay_tasks;
    std::vector<services::SenderEntry> senders;
    for (std::size_t i = 0; i < settings.relays.size(); ++i) {
        const auto& relay = settings.relays[i];
        // One client for the relay and its sender entry (the API's test and
        // re-send tips): copies share one HTTP client and its kept connections.
        clients::StreamElementsClient streamelements = make_streamelements_client(
            relay.se_channel_id, relay.se_jwt_token, relay.fallback_email, relay.timeout, relay.retries);
        streamelements.home = io.get_executor();  // the API's copy sends through the relay's connections
        services::RelayContext context{
            relay,
            rules,
            stores->dedup,
            streamelements,
            tipply_email,
            test_alerts,
            settings.notifications,
            std::move(recovered.to_deliver[i]),
            ledger,
            feed_trust,
        };
        senders.push_back(services::SenderEntry{relay.user_tag, std::move(streamelements)});
        relay_tasks.push_back(spawn_task(io, services::run_relay(std::move(context), shutdown)));
    }
    QV_INFO(kTarget, "[Program] Uruchomiono {} relayów.", settings.relays.size());

    // start_api_task
    std::optional<TaskHandle> api_task;
    if (settings.api) {
        const auto& api = *settings.api;
        QV_INFO(kTarget, "[API] Start serwera WWW/API: {}:{} (web_ui={})", api.host, api.port,
                api.web_ui ? "true" : "false");
        api_task = spawn_task(api_io, run_api_server_task(std::move(*settings.api), stores->messages, rules,
                                                          std::move(senders), settings.config_path, test_alerts,
                                                          ledger));
        start_runtime_threads(api_io, 1, workers);  // runs until the server task ends
    } else {
        QV_INFO(kTarget, "[API] Serwer WWW/API wyłączony w konfiguracji (ustaw [application] api=on)");
    }

    // The tasks run on the runtime's threads; this one takes the stop signals.
    trust.wait();
    signal_io.run();  // until the first stop signal; at once when none could be registered
    wait_for_shutdown(shutdown);

    // No tip begins from now on, and writes the database has not taken are
    // tried once more; what still cannot be written is named in the last log
    // lines. Only then are the tasks cancelled, so a tip already on its way is
    // not cut off before it could be sent.
    ledger.writes->flush_and_report();
    // stop_tasks: cancellation is requested, never awaited.
    for (auto& task : relay_tasks) task.request_cancel();
    if (api_task) api_task->request_cancel();
    print_farewell();

    // The tasks may still hold the stores; the process ends without waiting for
    // them, after the queued log lines are written.
    log_writer.release();
    end_process(0);
}

}  // namespace

int core_entry(int argc, char** argv) { return core_main(argc, argv); }

}  // namespace quorvane::core
