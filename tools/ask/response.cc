// duvuzo-ask: reading the HTTP door's response: its head, its error body, and the event stream
// of a chat answer.
#include <strings.h>

#include <charconv>
#include <string>

#include "ask.h"
#include "common/json.h"

namespace {

// `line` without its trailing CR.
std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trimmed(std::string_view s) {
  const std::size_t start = s.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(" \t") - start + 1);
}

constexpr const char* not_a_status_line =
    "the response does not start with an HTTP/1.x status line";

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// "HTTP/1.x NNN reason" into `head`; false when it is not one.
bool read_status_line(std::string_view line, response_head& head) {
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return false;
  if (line.size() > 12 && line[12] != ' ') return false;
  const std::string_view code = line.substr(9, 3);
  const auto [end, ec] = std::from_chars(code.data(), code.data() + 3, head.status);
  return ec == std::errc() && end == code.data() + 3 && head.status >= 100;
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

response_head parse_response_head(std::string_view bytes) {
  response_head head;
  // What is no start of a status line is known at once, without waiting for a line end.
  constexpr std::string_view version = "HTTP/1.";
  if (!version.starts_with(bytes.substr(0, version.size()))) {
    head.error = not_a_status_line;
    return head;
  }
  bool status_read = false;
  for (std::size_t pos = 0;;) {
    const std::size_t eol = bytes.find('\n', pos);
    if (eol == std::string_view::npos ? bytes.size() > max_response_head
                                      : eol >= max_response_head) {
      head.error = "the response head is too long";
      return head;
    }
    if (eol == std::string_view::npos) return head;  // not complete yet
    const std::string_view line = without_cr(bytes.substr(pos, eol - pos));
    pos = eol + 1;
    if (!status_read) {
      if (!read_status_line(line, head)) {
        head.error = not_a_status_line;
        return head;
      }
      status_read = true;
      continue;
    }
    if (line.empty()) {
      head.complete = true;
      head.size = pos;
      return head;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      head.error = "a response header without a name and a colon";
      return head;
    }
    if (same_name(line.substr(0, colon), "Content-Type")) {
      const std::string_view value = line.substr(colon + 1);
      head.event_stream = same_name(trimmed(value.substr(0, value.find(';'))), "text/event-stream");
    }
  }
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
