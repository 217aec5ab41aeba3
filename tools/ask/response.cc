// duvuzo-ask: reading the HTTP door's response: its head, its error body, and the event stream
// of a chat answer.
#include <strings.h>

#include <new>
#include <string>
#include <utility>

#include "ask.h"
#include "common/json.h"

namespace {

std::string_view trimmed(std::string_view s) {
  const std::size_t start = s.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(" \t") - start + 1);
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The "message" string of the "error" object of the JSON `text` (or "error" itself when it is
// a string), empty when there is none.
std::string error_message_of(std::string_view text) {
  json_ptr doc(json_tokener_parse(std::string(text).c_str()));
  json_object* error = json_member(doc.get(), "error");
  json_object* message = json_object_is_type(error, json_type_string)
                             ? error
                             : json_member(error, "message", json_type_string);
  if (message == nullptr) return {};
  return std::string(json_object_get_string(message),
                     static_cast<std::size_t>(json_object_get_string_len(message)));
}

}  // namespace

// libhttp-parser's callbacks. They are called from C, so nothing may leave them by an
// exception: running out of memory stops the reading with an error. A header's name and value
// may each come in several pieces: a name piece after a value piece begins the next header.
struct response_reader_callbacks {
  template <class Step>
  static int guarded(http_parser* p, Step step) noexcept {
    response_reader& r = *static_cast<response_reader*>(p->data);
    try {
      step(r);
    } catch (const std::bad_alloc&) {
      r.stopped_ = true;
      r.head_.error = "out of memory";
    }
    return r.stopped_ ? -1 : 0;
  }

  static int on_header_field(http_parser* p, const char* at, std::size_t n) noexcept {
    return guarded(p, [&](response_reader& r) {
      if (r.in_value_) r.end_header();
      r.name_.append(at, n);
    });
  }
  static int on_header_value(http_parser* p, const char* at, std::size_t n) noexcept {
    return guarded(p, [&](response_reader& r) {
      r.in_value_ = true;
      r.value_.append(at, n);
    });
  }
  static int on_headers_complete(http_parser* p) noexcept {
    return guarded(p, [&](response_reader& r) {
      r.end_header();
      r.head_.status = static_cast<int>(p->status_code);
      r.head_.complete = true;
      r.stopped_ = !r.on_body_(r.head_, {});
    });
  }
  static int on_body(http_parser* p, const char* at, std::size_t n) noexcept {
    return guarded(p, [&](response_reader& r) { r.stopped_ = !r.on_body_(r.head_, {at, n}); });
  }
  static int on_message_complete(http_parser* p) noexcept {
    return guarded(p, [](response_reader& r) { r.ended_ = true; });
  }
};

response_reader::response_reader(body_handler on_body) : on_body_(std::move(on_body)) {
  http_parser_init(&parser_, HTTP_RESPONSE);
  parser_.data = this;
  http_parser_settings_init(&settings_);
  settings_.on_header_field = response_reader_callbacks::on_header_field;
  settings_.on_header_value = response_reader_callbacks::on_header_value;
  settings_.on_headers_complete = response_reader_callbacks::on_headers_complete;
  settings_.on_body = response_reader_callbacks::on_body;
  settings_.on_message_complete = response_reader_callbacks::on_message_complete;
}

void response_reader::end_header() {
  if (same_name(name_, "Content-Type")) {
    const std::string_view type = trimmed(std::string_view(value_).substr(0, value_.find(';')));
    head_.event_stream = same_name(type, "text/event-stream");
  }
  name_.clear();
  value_.clear();
  in_value_ = false;
}

bool response_reader::feed(std::string_view bytes) {
  if (stopped_ || ended_ || !head_.error.empty()) return false;
  // At the end of the connection an incomplete head is not an unreadable one: the caller
  // says where the connection ended.
  if (bytes.empty() && !head_.complete) return false;
  const std::size_t used = http_parser_execute(&parser_, &settings_, bytes.data(), bytes.size());
  if (stopped_ || ended_ || bytes.empty()) return false;
  const http_errno err = HTTP_PARSER_ERRNO(&parser_);
  if (err != HPE_OK || used != bytes.size()) {
    head_.error = err == HPE_HEADER_OVERFLOW ? "the response head is too long"
                                             : std::string("not an HTTP/1.x response (") +
                                                   http_errno_description(err) + ")";
    return false;
  }
  return true;
}

std::string http_error_message(int status, std::string_view body) {
  std::string message = error_message_of(body);
  if (!message.empty()) return message;
  message = "the daemon answered HTTP status " + std::to_string(status);
  if (!trimmed(body).empty()) message += ": " + std::string(trimmed(body));
  return message;
}

std::string answer_stream::feed(std::string_view bytes) {
  if (failed()) return {};
  reader_.feed(bytes);
  std::vector<sse_reader::event> events;
  events_.feed(bytes, events);
  for (const sse_reader::event& e : events) {
    if (error_.empty()) error_ = error_message_of(e.data);
  }
  if (failed() && error_.empty()) error_ = "the answer's event stream could not be read";
  // What came before an error event in the same bytes is part of the answer all the same.
  const std::string& text = reader_.summary().text;
  std::string fresh = text.substr(shown_);
  shown_ = text.size();
  return fresh;
}

bool answer_stream::ends_line() const {
  const std::string& text = reader_.summary().text;
  return !text.empty() && text.back() == '\n';
}
