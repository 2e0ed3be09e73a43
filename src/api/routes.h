#pragma once
// The route groups of the local HTTP interface. The server calls each once while
// it builds its routers (router.h describes the handler shape).
//
// Every /api handler reads its inputs first (read_query / read_key_query, then
// read_json_body, returning the reader's reply on failure), then runs
// require_key (state.h), then does its work.

#include "api/router.h"

namespace quorvane::api {

// GET /get/status, GET /get/messages, GET /get/messages/latest, POST /post/test,
// POST /post/resend; paths relative to /api (message_routes.cpp).
void add_message_routes(Router& api);

// GET+POST /settings/test-alerts, GET+POST /setup/config, POST /setup/secret,
// GET+POST /rules, DELETE+PUT /rules/{id}; paths relative to /api (settings_routes.cpp).
// Add each path's methods in this order: a 405's Allow header lists them so.
void add_settings_routes(Router& api);

// GET / and GET /docs, absolute paths (pages.cpp).
void add_page_routes(Router& root);

}  // namespace quorvane::api
