// Relaying a provider's event stream whole events at a time, and closing it when it is cut.
#include "http/relay.h"

#include <new>

namespace {

constexpr std::size_t npos = std::string_view::npos;
// Held bytes beyond this much capacity are given back once they have passed on.
constexpr std::size_t kept_capacity = 64 * 1024;

}  // namespace

// Moves the line state over `bytes`; returns the offset just past the last end of an event
// (or blank line between events) in them, npos when there is none.
std::size_t sse_framer::last_end(std::string_view bytes) {
  std::size_t last = npos;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const char ch = bytes[i];
    if (after_cr_) {
      after_cr_ = false;
      if (ch == '\n') {  // the LF of a CRLF, maybe cut between two feeds
        ++i;
        if (!in_event_) last = i;
        continue;
      }
    }
    if (ch == '\r' || ch == '\n') {
      if (line_start_) in_event_ = false;  // a blank line ends the event
      line_start_ = true;
      after_cr_ = ch == '\r';
      ++i;
      if (!in_event_) last = i;
      continue;
    }
    line_start_ = false;
    in_event_ = true;
    const std::size_t end = line_end(bytes, i);
    i = end == npos ? bytes.size() : end;
  }
  return last;
}

void sse_framer::feed(std::string_view bytes, std::string& out) {
  const std::size_t end = last_end(bytes);
  std::string_view rest = bytes;
  if (end != npos) {
    // Reserved first, so that the held bytes never go out without the rest of their event.
    out.reserve(out.size() + held_.size() + end);
    out.append(held_).append(bytes.substr(0, end));
    passing_ = false;
    if (held_.capacity() > kept_capacity) {
      held_ = std::string();
    } else {
      held_.clear();
    }
    rest = bytes.substr(end);
  }
  if (passing_) {
    out.append(rest);
  } else if (held_.size() + rest.size() > max_held_bytes) {
    out.reserve(out.size() + held_.size() + rest.size());
    out.append(held_).append(rest);
    held_ = std::string();
    passing_ = true;
  } else {
    held_.append(rest);
  }
}

void sse_framer::cut(std::string& out) {
  if (passing_) {
    // The client has part of an event: end its line and the event. After a CR, the client
    // takes a first LF as the rest of that line end.
    out.append(line_start_ && !after_cr_ ? "\n" : "\n\n");
  }
  held_ = std::string();
  in_event_ = passing_ = after_cr_ = false;
  line_start_ = true;
}

void sse_framer::release(std::string& out) {
  out.append(held_);
  held_ = std::string();
  in_event_ = passing_ = after_cr_ = false;
  line_start_ = true;
}

stream_relay::stream_relay(relay_options options)
    : options_(options), reader_(options.keep_text), messages_reader_(options.keep_text) {}

void stream_relay::read(std::string_view events) {
  if (options_.messages_events) {
    messages_reader_.feed(events);
  } else {
    reader_.feed(events);
  }
}

void stream_relay::feed(std::string_view bytes, std::string& out) {
  if (broken_ || finished_) return;
  const std::size_t start = out.size();
  try {
    framer_.feed(bytes, out);
  } catch (const std::bad_alloc&) {
    broken_ = true;  // what went to `out` is whole events all the same
  }
  read(std::string_view(out).substr(start));
}

void stream_relay::finish(bool transfer_ok, std::string_view message, std::string& out) noexcept {
  if (finished_) return;
  finished_ = true;
  const bool cut_in_event = framer_.in_event();
  try {
    if (!options_.close_with_error) {
      std::string dropped;
      if (transfer_ok && !broken_) {
        const std::size_t start = out.size();
        framer_.release(out);
        read(std::string_view(out).substr(start));
      } else {
        framer_.cut(dropped);
      }
      return;
    }
    std::string tail;
    framer_.cut(tail);
    if (!reader_.summary().done_seen) {
      std::string_view why;  // empty: a clean end of a stream that has no [DONE]
      if (broken_) {
        why = "the daemon ran out of memory";
      } else if (!transfer_ok) {
        why = message.empty() ? "the provider's stream broke off" : message;
      } else if (cut_in_event) {
        why = "the provider's stream ended in the middle of an event";
      } else if (options_.expects_done) {
        why = "the provider's stream ended without [DONE]";
      }
      if (!why.empty()) tail += stream_error_events(why, "api_error");
    }
    read(tail);
    out += tail;
  } catch (const std::bad_alloc&) {
    // Nothing more can be said; the connection's end tells the client.
  }
}
