// The control panel and documentation pages as the router serves them.
#include "api/pages.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "api/assets/embedded_assets.h"
#include "api/router.h"
#include "api/routes.h"
#include "config/fake_secret_store.h"
#include "support/test_support.h"

namespace quorvane::api {
namespace {

// Counts non-overlapping occurrences, because each search restarts after the end of the last
// match: "aa" in "aaa" counts once.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

class PagesTest : public ::testing::Test {
protected:
    // Only the settings matter to the page routes; the stores are opened in the fixture's
    // temporary directory.
    std::shared_ptr<ApiState> make_state(bool web_ui, std::uint16_t port, std::string api_key = "") {
        config::ApiSettings settings;
        settings.web_ui = web_ui;
        settings.port = port;
        settings.api_key = std::move(api_key);
        return std::make_shared<ApiState>(ApiState{
            settings,
            storage::open_message_store(dir_ / "delivery.sqlite3").value(),
            storage::make_rule_store(dir_ / "macros.json", {}),
            {},
            dir_ / "config.ini",
            std::chrono::steady_clock::now(),
            services::make_test_alerts_flag(false),
            std::make_shared<qvtest::FakeSecretStore>(),
            {},  // no sending route is called here
            std::nullopt,  // no message is read here
        });
    }

    // One request through the server's routers (pages at the root, /api mounted).
    Response serve(std::shared_ptr<ApiState> state, std::string path) {
        Router api;
        add_settings_routes(api);
        Router root;
        add_page_routes(root);
        root.mount("/api", api);
        Request request;
        request.method = "GET";
        request.path = std::move(path);
        // serve_request is a coroutine: running the io_context drives it to completion. If it
        // throws, out stays empty, so value() throws and fails the test.
        boost::asio::io_context io;
        std::optional<Response> out;
        boost::asio::co_spawn(io, serve_request(root, std::move(state), std::move(request)),
                              [&out](std::exception_ptr error, Response reply) {
                                  if (!error) out = std::move(reply);
                              });
        io.run();
        return out.value();
    }

    qvtest::TempDir dir_;
};

TEST_F(PagesTest, IndexFollowsTheWebUiSwitchAndDocsAlwaysServeTheDocumentation) {
    const std::string panel(control_panel_page());
    // The docs page is rendered with the same port the state carries, so the served body must
    // match it exactly.
    const std::string docs = docs_page(4321);
    struct Case {
        const char* label;
        bool web_ui;
        const char* path;
        const std::string* body;
    };
    // With the web UI off, "/" serves the documentation instead of the panel.
    const Case cases[] = {
        {"panel on", true, "/", &panel},
        {"panel off", false, "/", &docs},
        {"docs, panel on", true, "/docs", &docs},
        {"docs, panel off", false, "/docs", &docs},
    };
    for (const Case& c : cases) {
        // A configured key does not guard the pages: they carry no data.
        auto reply = serve(make_state(c.web_ui, 4321, "key"), c.path);
        EXPECT_EQ(reply.status, 200u) << c.label;
        EXPECT_EQ(reply.content_type, "text/html; charset=utf-8") << c.label;
        EXPECT_TRUE(reply.body == *c.body) << c.label;
    }
    // A trailing slash does not match /docs and gets 404.
    EXPECT_EQ(serve(make_state(true, 4321), "/docs/").status, 404u);
}

TEST_F(PagesTest, DocumentationPageNamesVersionAndPortEverywhere) {
    const std::string page = docs_page(8080);
    // After rendering with port 8080, no placeholders remain.
    EXPECT_EQ(page.find("__PORT__"), std::string::npos);
    EXPECT_EQ(page.find("__VERSION__"), std::string::npos);
    EXPECT_NE(page.find("<title>Quorvane - API</title>"), std::string::npos);
    EXPECT_NE(page.find("Wersja 1.0.0 - dane alertow odebranych od Tipply."), std::string::npos);
    // All five example URLs carry the rendered port.
    EXPECT_EQ(count_of(page, "http://127.0.0.1:8080/api/"), 5u);
    EXPECT_NE(page.find(R"(-d '{"nickname":"Test API","message":"Testowa wiadomosc","amount":1.00}')"),
              std::string::npos);
    // The raw asset holds exactly one version placeholder, which the checks above show as
    // replaced.
    EXPECT_EQ(count_of(std::string(assets::docs_html()), "__VERSION__"), 1u);
}

TEST_F(PagesTest, EmbeddedPagesAreTheSourceFilesByteForByte) {
    const auto assets_dir = qvtest::source_dir() / "src" / "api" / "assets";
    // Comparing against the files in the source tree keeps the embedded copies from drifting away
    // from them.
    EXPECT_TRUE(std::string(assets::control_panel_html()) == qvtest::read_file(assets_dir / "control_panel.html"));
    EXPECT_TRUE(std::string(assets::docs_html()) == qvtest::read_file(assets_dir / "docs.html"));
}

// The pages must work without a network: nothing is loaded from elsewhere.
TEST_F(PagesTest, PagesLoadNothingFromOutside) {
    const struct {
        const char* label;
        std::string text;
    } pages[] = {{"panel", std::string(control_panel_page())}, {"docs", docs_page(26210)}};
    for (const auto& page : pages) {
        // These patterns are the usual ways a page fetches scripts, images, styles or fonts from
        // another address.
        EXPECT_EQ(page.text.find(" src="), std::string::npos) << page.label;
        EXPECT_EQ(page.text.find("@import"), std::string::npos) << page.label;
        EXPECT_EQ(page.text.find("url("), std::string::npos) << page.label;
        // A data: address, or a part of the page itself (an icon's symbol).
        for (auto at = page.text.find("href="); at != std::string::npos; at = page.text.find("href=", at + 1))
            EXPECT_TRUE(page.text.compare(at, 11, "href=\"data:") == 0 || page.text.compare(at, 7, "href=\"#") == 0)
                << page.label << " at " << at;
    }
}

}  // namespace
}  // namespace quorvane::api
