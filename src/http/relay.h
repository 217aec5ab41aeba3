// Relaying a provider's event stream to a client whole events at a time: the client never
// receives half an event, and a stream that ends before it should is closed so that every
// event the client reads still parses. Pure: bytes in, bytes out.
#ifndef DUVUZO_HTTP_RELAY_H
#define DUVUZO_HTTP_RELAY_H

#include <cstddef>
#include <string>
#include <string_view>

#include "http/stream.h"

/// Finds the ends of events (blank lines) in a byte stream of the text/event-stream format and
/// passes on the bytes up to the last one, exactly as they came; the event in progress is held
/// back until its blank line arrives. Lines end with LF, CRLF or CR, as sse_reader reads them.
/// Blank lines between events pass at once. An event in progress that grows beyond
/// max_held_bytes is passed on as it comes until it ends, so that memory stays bounded.
class sse_framer {
 public:
  static constexpr std::size_t max_held_bytes = sse_reader::max_event_bytes;
  /// Appends to `out` the bytes (held ones first) up to the end of the last event that `bytes`
  /// completes, or all of them while an event too large to hold is passed on; holds the rest.
  /// Throws std::bad_alloc when memory runs out (`out` is then unchanged or holds whole events).
  void feed(std::string_view bytes, std::string& out);
  /// True when an event has begun and not ended: bytes are held, or a large event was passed
  /// on in part.
  bool in_event() const { return in_event_; }
  /// Bytes held back; never more than max_held_bytes.
  std::size_t held() const { return held_.size(); }
  /// At the end of the stream, an event in progress is dropped: the held bytes go, and for a
  /// large event passed on in part the line ends that close it are appended to `out` (so that
  /// what follows is read as a new event). Back to the start state.
  void cut(std::string& out);
  /// Appends the held bytes to `out` as they are, and goes back to the start state.
  void release(std::string& out);

 private:
  std::size_t last_end(std::string_view bytes);
  std::string held_;
  bool in_event_ = false;   ///< a line of the current event has begun
  bool line_start_ = true;  ///< the next byte begins a line
  bool after_cr_ = false;   ///< the last byte was a CR: a LF next is part of its line end
  bool passing_ = false;    ///< the event in progress is too large to hold: it passes on
};

/// What a relay adds when the provider's stream does not end as it should.
struct relay_options {
  /// A stream cut short ends with OpenAI's error event and "data: [DONE]"; false: nothing is
  /// added, and at a clean end the held bytes are passed on as they are (a stream relayed
  /// untouched).
  bool close_with_error = true;
  /// The provider ends its stream with "data: [DONE]": a stream that ends without it, even
  /// between events, was cut short.
  bool expects_done = true;
  /// The summary keeps the answer text (for the audit line).
  bool keep_text = true;
  /// The events are Anthropic's Messages events (messages_stream_reader reads them for the
  /// summary), not OpenAI's chunks.
  bool messages_events = false;
};

/// The relay of a provider's event stream to a client: whole events pass on as they came
/// (sse_framer), and are read as they pass (openai_stream_reader, or messages_stream_reader
/// for Messages events) for the audit line and to know whether the stream ended with [DONE].
class stream_relay {
 public:
  stream_relay() : stream_relay(relay_options{}) {}
  explicit stream_relay(relay_options options);
  /// Takes the next bytes of the provider's stream and appends the whole events they complete
  /// to `out`. Never throws: when memory runs out the relay is broken(), passes nothing more,
  /// and finish() ends the client's stream.
  void feed(std::string_view bytes, std::string& out);
  /// The provider's stream has ended: `transfer_ok` when the transfer ended as it should,
  /// else `message` says what broke it. Appends what closes the client's stream: the partial
  /// event is dropped, and unless [DONE] came, a stream cut in an event, cut off by a failed
  /// transfer or (expects_done) ended without [DONE] gets the error event (`message` for a
  /// failed transfer, else the daemon's own text) and [DONE]. Only the first call adds
  /// anything.
  void finish(bool transfer_ok, std::string_view message, std::string& out) noexcept;
  /// Memory ran out in feed: the transfer should stop.
  bool broken() const { return broken_; }
  const stream_summary& summary() const {
    return options_.messages_events ? messages_reader_.summary() : reader_.summary();
  }

 private:
  void read(std::string_view events);
  relay_options options_;
  sse_framer framer_;
  openai_stream_reader reader_;
  messages_stream_reader messages_reader_;
  bool broken_ = false;
  bool finished_ = false;
};

#endif  // DUVUZO_HTTP_RELAY_H
