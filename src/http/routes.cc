// What serves each action of the HTTP door's routes (http_routes in http.h): the function that
// starts it and the one that answers its finished transfer. A new route is a row of
// http_routes, an action, and a row here naming the functions of its own file.
#include "http/exchange.h"

namespace httpx {

namespace {

// OPTIONS *: what the door allows.
void answer_options(client_conn* c) {
  respond(c, http_response(200, {}, {}, "Allow: GET, POST\r\n"));
}

void no_transfer(client_conn* c, int) { retire_conn(c); }

}  // namespace

const route_handler& handler_for(http_action action) {
  static const route_handler chat = {start_chat, finish_chat};
  static const route_handler models_one = {start_models_one, finish_models_one};
  static const route_handler models_all = {start_models_all, no_transfer};
  static const route_handler options = {answer_options, no_transfer};
  static const route_handler messages = {start_messages, finish_messages};
  static const route_handler api = {start_api, finish_api};
  switch (action) {
    case http_action::messages:
    case http_action::count_tokens:
      return messages;
    case http_action::chat:
      return chat;
    case http_action::models_one:
    case http_action::model_get:
      return models_one;
    case http_action::models_all:
      return models_all;
    case http_action::api:
      return api;
    case http_action::options:
      break;
  }
  return options;
}

}  // namespace httpx
