#include "api/server.h"

namespace quorvane::api {

boost::asio::awaitable<boost::system::result<void, std::string>> run_api_server(
    config::ApiSettings, storage::MessageStore, storage::RuleStore, std::vector<services::SenderEntry>,
    std::filesystem::path, services::TestAlertsFlag) {
    co_return std::string("interfejs HTTP nie jest dostępny w tej wersji programu");
}

}  // namespace quorvane::api
