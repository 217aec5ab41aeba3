// The HTTP door's model listings: one row's list, a model of it, and the listing of every row
// the daemon can ask, one transfer per row.
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "audit/audit.h"
#include "client/client.h"
#include "daemon/daemon.h"
#include "http/exchange.h"
#include "keys/keys.h"
#include "routing/family.h"
#include "routing/routing.h"
#include "transfer/transfer.h"

namespace httpx {

namespace {

// The built-in list of `row`, a row without a models endpoint, as OpenAI model objects.
bool add_builtin_models(json_ptr& list, const provider_entry& row) {
  const auto builtin = ops_of(row.family).builtin_models;
  json_ptr names = builtin != nullptr ? builtin() : nullptr;
  return names && add_models_to_list(list, row.name, json_member(names.get(), "models"));
}

void finish_models_listing(client_conn* c) {
  http_exchange& x = exchange_of(c);
  if (x.errors && json_object_array_length(x.errors.get()) > 0) {
    json_add(x.models.get(), "errors", std::move(x.errors));
  }
  respond_json(c, 200, x.models.get());
}

// Takes `part` off its listing's count, noting `why` when it brought no models, and answers
// the listing once no part is left.
void settle_part(listing_part& part, const std::string* why) {
  http_exchange& x = *part.listing;
  if (why != nullptr) {
    if (!x.errors) x.errors.reset(json_object_new_array());
    json_ptr entry(json_object_new_object());
    if (x.errors && entry) {
      json_add(entry.get(), "provider", json_ptr(json_object_new_string(part.row->name)));
      json_add(entry.get(), "message", json_ptr(json_object_new_string(why->c_str())));
      if (json_object_array_add(x.errors.get(), entry.get()) == 0) entry.release();
    }
  }
  if (--x.parts_pending == 0) finish_models_listing(x.conn);
}

// One provider's part of a model listing: a transfer of the listing's exchange, whose answer
// is merged into the listing. False when out of memory.
bool start_models_part(client_conn* c, const provider_entry& row) {
  http_exchange& x = exchange_of(c);
  std::unique_ptr<listing_part> part(new (std::nothrow) listing_part(&x, row));
  if (!part) return false;
  listing_part& p = *part;
  x.parts.push_back(std::move(part));
  ++x.parts_pending;
  // Every part keeps the request's limit.
  if (!prepare(c, p.xfer, row, nullptr, request_kind::model_list) ||
      !start_transfer(&p.xfer, row.models_url)) {
    // Its listing counts it as failed instead of waiting for it.
    const std::string why = "the transfer could not be started";
    settle_part(p, &why);
  }
  return true;
}

}  // namespace

void start_models_all(client_conn* c) {
  http_exchange& x = exchange_of(c);
  for (const provider_entry* row = provider_table; row->name != nullptr; ++row) {
    if (row->models_url == nullptr && !add_builtin_models(x.models, *row)) {
      retire_conn(c);
      return;
    }
  }
  // The client's key is never sent to the rows of a whole listing.
  explicit_bzero(x.plan.key.data(), x.plan.key.size());
  x.plan.key.clear();
  // Held while the parts start, so that one that ends at once cannot answer the listing
  // before the others are under way.
  x.parts_pending = 1;
  for (const provider_entry* row = provider_table; row->name != nullptr; ++row) {
    if (row->models_url == nullptr) continue;
    const bool local = std::strncmp(row->models_url, "http://localhost", 16) == 0;
    if (!local && !read_stored_key(row->name).found) continue;
    if (!start_models_part(c, *row)) {
      retire_conn(c);
      return;
    }
  }
  if (--x.parts_pending == 0) finish_models_listing(c);
}

namespace {

// The answer of a listing of one row: the list, or for GET /v1/models/ID the model object
// with that id (404 when the list has none).
void answer_listing(client_conn* c, json_object* list) {
  const http_plan& plan = exchange_of(c).plan;
  if (plan.action != http_action::model_get) {
    respond_json(c, 200, list);
    return;
  }
  if (json_object* model = find_model_in_list(list, plan.model)) {
    respond_json(c, 200, model);
    return;
  }
  respond_error(c, {404, "the provider lists no model \"" + plan.model + "\"",
                    "invalid_request_error", "model_not_found"});
}

}  // namespace

void start_models_one(client_conn* c) {
  const provider_entry& row = *exchange_of(c).plan.provider;
  if (row.models_url == nullptr) {
    json_ptr list;
    if (!add_builtin_models(list, row)) {
      retire_conn(c);
      return;
    }
    answer_listing(c, list.get());
    return;
  }
  if (!new_transfer(c, row, nullptr, request_kind::model_list) ||
      !start_transfer(exchange_of(c).xfer.get(), row.models_url)) {
    retire_conn(c);
  }
}

namespace {

// The models of a finished listing transfer `t` of `row` (provider status `status`), as
// OpenAI model objects in `list`; false with `why` set when the provider did not give a list.
bool collect_models(const transfer& t, const provider_entry& row, long status, int result,
                    json_ptr& list, std::string& why) {
  if (result != CURLE_OK) {
    why = transfer_error(t, result).message;
    return false;
  }
  if (status < 200 || status >= 300) {
    why = "the provider answered with status " + std::to_string(status);
    return false;
  }
  model_names names = collect_model_names(row, body_of(t));
  if (!names.parsed || !names.reply) {
    why = "the provider's answer is not a model list";
    return false;
  }
  return add_models_to_list(list, row.name, json_member(names.reply.get(), "models"));
}

}  // namespace

void finish_models_one(client_conn* c, int result) {
  http_exchange& x = exchange_of(c);
  const transfer& t = *x.xfer;
  json_ptr list;
  std::string why;
  if (collect_models(t, *x.plan.provider, x.status, result, list, why)) {
    answer_listing(c, list.get());
    return;
  }
  if (result == CURLE_OK && (x.status < 200 || x.status >= 300)) {
    // The provider's own refusal (a wrong key, for one), with its status.
    json_ptr error =
        openai_error_from_provider({body_of(t), t.response.length}, static_cast<int>(x.status));
    if (error) {
      respond_json(c, static_cast<int>(x.status), error.get());
      return;
    }
  }
  http_error e = result != CURLE_OK ? transfer_error(t, result)
                                    : http_error{502, why, "api_error", "bad_provider_answer"};
  respond_error(c, e);
}

namespace {

// A part of a listing: its status; its models merged into the listing when it ends.
void part_transfer_ended(transfer& t, const transfer_end& end) {
  static_cast<listing_part*>(t.owner)->status = end.status;
}

void part_transfer_done(transfer& t, CURLcode result) {
  listing_part& part = *static_cast<listing_part*>(t.owner);
  if (debug_enabled) {
    std::fprintf(stderr, "[DEBUG PROVIDER RESPONSE for fd=-1 (%s)]:\n%s\n\n", part.row->name,
                 body_of(t));
  }
  try {
    std::string why;
    const bool ok = collect_models(t, *part.row, part.status, result, part.listing->models, why);
    settle_part(part, ok ? nullptr : &why);
  } catch (const std::bad_alloc&) {
    retire_conn(part.listing->conn);
  }
}

bool part_transfer_abandoned(const transfer& t) {
  return static_cast<const listing_part*>(t.owner)->listing->conn->retired;
}

}  // namespace

const transfer_sink part_sink = {part_transfer_ended, part_transfer_done, nullptr,
                                 part_transfer_abandoned};

}  // namespace httpx

listing_part::listing_part(http_exchange* x, const provider_entry& r)
    : listing(x), row(&r), xfer(httpx::part_sink, this) {}
