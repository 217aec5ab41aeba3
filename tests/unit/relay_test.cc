// Unit tests of the stream relay: whole events pass on exactly as they came, in any split of
// the provider's bytes, and a stream cut short ends so that every event the client got parses.
#include "http/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "common/json.h"
#include "test_support.h"

namespace {

using test_support::feed_cut;
using test_support::split_seeds;

// A complete event passed on byte for byte. Its delta text "a" and ev2's "b" join to the "ab" that
// the audit-line test reads back.
const std::string ev1 = "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n";
const std::string ev2 = "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n\n";
// The terminator event. With default options, a stream that ends without it gets an error event
// appended, and error_event() ends with this text so the client sees exactly one terminator.
const std::string done = "data: [DONE]\n\n";

// Every event of `out` is [DONE] or a JSON object: nothing half-written, nothing glued.
void expect_every_event_parses(const std::string& out) {
  // Re-reads the relayed bytes as a client would, so the check covers the framing as well as the
  // JSON inside each event.
  sse_reader reader;
  std::vector<sse_reader::event> events;
  ASSERT_TRUE(reader.feed(out, events));
  // A non-zero pending count means bytes remain after the last blank line, that is, an event the
  // client received only in part.
  EXPECT_EQ(reader.pending(), 0u) << "an unfinished event at the end: " << out;
  for (const auto& e : events) {
    if (e.data == "[DONE]") continue;
    // json_tokener_parse yields null on text that does not parse, and json_object_is_type on null
    // is false for an object, so a broken or glued event fails the expectation below.
    json_ptr v(json_tokener_parse(e.data.c_str()));
    EXPECT_TRUE(json_object_is_type(v.get(), json_type_object)) << "does not parse: " << e.data;
  }
}

TEST(SseFramer, PassesWholeEventsAsTheyCameInAnySplit) {
  // Exactly max_held_bytes of payload, so "data: " plus big is more than the framer may hold and
  // must be passed on as it arrives instead of being buffered.
  const std::string big(sse_framer::max_held_bytes, 'x');
  struct {
    const char* name;
    std::string input;
    std::string passed;  // what went on before the end
    // Whether the framer is still inside an event once all input is fed. The release check and the
    // cut check both depend on this state.
    bool in_event;
    // Example: after "data: big\r" the closer is "\n\n", because the client pairs the first LF
    // with the CR. After "data: big\n" it is the single "\n" that makes the blank line.
    std::string closer;  // what cut() adds
  } cases[] = {
      {"LF", ev1 + ev2 + "data: {\"id", ev1 + ev2, true, ""},
      {"CRLF", "data: 1\r\n\r\ndata: 2\r\n", "data: 1\r\n\r\n", true, ""},
      {"CR", "data: 1\r\rdata: 2\r\r", "data: 1\r\rdata: 2\r\r", false, ""},
      {"the LF of a last CRLF passes too", "data: 1\r\n\r\n", "data: 1\r\n\r\n", false, ""},
      {"a data line without its blank line is held", "data: 1\n\ndata: 2\n", "data: 1\n\n", true,
       ""},
      {"blank lines and comments between events pass", "\n\r\n: ping\n\n", "\n\r\n: ping\n\n",
       false, ""},
      {"bytes are passed as they are", std::string("data: \0\xff\n\n", 10),
       std::string("data: \0\xff\n\n", 10), false, ""},
      {"an event too large to hold passes as it comes; a cut ends its line and the event",
       "data: 1\n\ndata: " + big, "data: 1\n\ndata: " + big, true, "\n\n"},
      {"after a line of a large event, one blank line ends it", "data: " + big + "\n",
       "data: " + big + "\n", true, "\n"},
      {"after a CR the client takes the first LF as part of it", "data: " + big + "\r",
       "data: " + big + "\r", true, "\n\n"},
      {"a large event that ends stops passing", "data: " + big + "\n\ndata: 2",
       "data: " + big + "\n\n", true, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each seed makes feed_cut hand the same input over in different pieces, so every expectation
    // below must hold whatever the split.
    for (const unsigned seed : split_seeds) {
      SCOPED_TRACE(seed);
      sse_framer framer;
      std::string out;
      feed_cut(tc.input, seed, [&](std::string_view p) {
        framer.feed(p, out);
        // Checked after every piece, so even the large-event cases must never buffer past the
        // limit at any moment.
        EXPECT_LE(framer.held(), sse_framer::max_held_bytes);
      });
      EXPECT_EQ(out, tc.passed);
      EXPECT_EQ(framer.in_event(), tc.in_event);
      std::string released = out;
      // release appends whatever is still held. Together with out it must rebuild the input
      // exactly, which shows the framer neither drops nor rewrites bytes.
      framer.release(released);
      EXPECT_EQ(released, tc.input) << "bytes lost or changed";
      // The same bytes again, this time cut at the end.
      sse_framer again;
      std::string cut;
      feed_cut(tc.input, seed, [&](std::string_view p) { again.feed(p, cut); });
      // cut drops a held partial event. For a large event that is already passing, it instead
      // appends the closer so the client's event ends.
      again.cut(cut);
      EXPECT_EQ(cut, tc.passed + tc.closer);
      EXPECT_FALSE(again.in_event());
    }
  }
}

// Builds the exact text the relay writes on an error end: the error event followed by [DONE]. The
// message is inserted without escaping, so it suits only the plain messages used here.
std::string error_event(std::string_view message) {
  return "data: {\"error\":{\"message\":\"" + std::string(message) +
         "\",\"type\":\"api_error\",\"param\":null,\"code\":null}}\n\n" + done;
}

TEST(StreamRelay, EndsACutStreamWithOneErrorEventAfterWholeEvents) {
  const relay_options openai;
  // Clears expects_done, so an end between events is clean. An end in the middle of an event still
  // gets the error event.
  const relay_options no_done{.expects_done = false};
  // Clears close_with_error, so the relay adds nothing at the end and a failed transfer just loses
  // the held tail.
  const relay_options untouched{.close_with_error = false};
  const std::string cut_in_event =
      error_event("the provider's stream ended in the middle of an event");
  struct {
    const char* name;
    relay_options options;
    std::string input;
    bool transfer_ok;
    std::string want;
  } cases[] = {
      {"a whole stream passes unchanged", openai, ev1 + ev2 + done, true, ev1 + ev2 + done},
      {"cut in the middle of an event", openai, ev1 + ev2.substr(0, 30), true, ev1 + cut_in_event},
      {"cut between a data line and its blank line", openai, ev1 + ev2.substr(0, ev2.size() - 1),
       true, ev1 + cut_in_event},
      {"ended between events without [DONE]", openai, ev1 + ev2, true,
       ev1 + ev2 + error_event("the provider's stream ended without [DONE]")},
      {"a stream with no [DONE] to wait for ends cleanly", no_done, ev1 + ev2, true, ev1 + ev2},
      {"... but not in the middle of an event", no_done, ev1 + "data: {", true, ev1 + cut_in_event},
      {"a failed transfer: its message", openai, ev1 + "data: {\"id", false,
       ev1 + error_event("connection reset")},
      {"a failed transfer after [DONE] adds nothing", openai, ev1 + done + "data: {", false,
       ev1 + done},
      {"an error event of the provider, then a cut: still one [DONE]", openai,
       ev1 + "data: {\"error\":{\"message\":\"busy\"}}\n\n", false,
       ev1 + "data: {\"error\":{\"message\":\"busy\"}}\n\n" + error_event("connection reset")},
      {"untouched: a clean end passes the tail as it came", untouched, ev1 + "data: {", true,
       ev1 + "data: {"},
      {"untouched: a failed transfer adds nothing", untouched, ev1 + "data: {", false, ev1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const unsigned seed : split_seeds) {
      SCOPED_TRACE(seed);
      stream_relay relay(tc.options);
      std::string out;
      feed_cut(tc.input, seed, [&](std::string_view p) { relay.feed(p, out); });
      // The "connection reset" text reaches the output only in cases whose transfer failed before
      // [DONE] was relayed.
      relay.finish(tc.transfer_ok, "connection reset", out);
      EXPECT_EQ(out, tc.want);
      // Untouched relays may end mid-event on purpose, so the parse check applies only to relays
      // that close with an error.
      if (tc.options.close_with_error) expect_every_event_parses(out);
      // Ended once: what comes after adds nothing.
      const std::size_t ended = out.size();
      relay.finish(false, "again", out);
      relay.feed(ev1, out);
      EXPECT_EQ(out.size(), ended);
    }
  }
}

TEST(StreamRelay, ReadsWhatPassesForTheAuditLine) {
  for (const bool keep : {true, false}) {
    // keep_text decides only whether the text is gathered. The flags checked below are expected to
    // be the same either way.
    stream_relay relay({.keep_text = keep});
    std::string out;
    relay.feed(ev1 + ev2.substr(0, 20), out);
    // Set by ev1 alone, since ev2 is still cut at byte 20 when this is read.
    EXPECT_TRUE(relay.summary().first_text_seen);
    relay.feed(ev2.substr(20) + done, out);
    relay.finish(true, {}, out);
    EXPECT_EQ(relay.summary().text, keep ? "ab" : "");
    EXPECT_TRUE(relay.summary().done_seen);
    EXPECT_FALSE(relay.summary().error_seen);
  }
}

// Anthropic's stream relayed as the Messages door does: nothing added or dropped at a clean
// end, nothing added to a cut one, and its own events read for the audit line.
TEST(StreamRelay, PassesMessagesEventsUntouchedAndReadsThem) {
  // Messages events are read for the summary, no [DONE] is awaited, and nothing is added at the
  // end, whether clean or failed.
  const relay_options messages{
      .close_with_error = false, .expects_done = false, .messages_events = true};
  const std::string start =
      "event: message_start\ndata: "
      R"({"type":"message_start","message":{"usage":{"input_tokens":12,"output_tokens":1}}})"
      "\n\n";
  // This event uses CRLF line ends while the others use LF, so the reader must handle mixed
  // endings within one stream.
  const std::string text =
      "event: content_block_delta\ndata: "
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})"
      "\r\n\r\n";
  // The 6 output tokens here, not the 1 from message_start, are the expected completion_tokens.
  // The 12 input tokens of message_start become prompt_tokens.
  const std::string end =
      "event: message_delta\ndata: "
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":6}})"
      "\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  const std::string whole = start + text + end;
  for (const unsigned seed : split_seeds) {
    SCOPED_TRACE(seed);
    for (const bool ok : {true, false}) {
      SCOPED_TRACE(ok ? "clean end" : "failed transfer");
      // The stream is cut within message_stop when the transfer fails.
      const std::string input = ok ? whole : whole.substr(0, whole.size() - 5);
      stream_relay relay(messages);
      std::string out;
      feed_cut(input, seed, [&](std::string_view p) { relay.feed(p, out); });
      relay.finish(ok, "connection reset", out);
      // On failure the partial message_stop is held and dropped, and close_with_error is off, so
      // the output stops right before that event.
      EXPECT_EQ(out, ok ? whole : start + text + end.substr(0, end.find("event: message_stop")));
      const stream_summary& s = relay.summary();
      EXPECT_EQ(s.text, "ok");
      EXPECT_TRUE(s.has_usage && s.first_text_seen);
      EXPECT_EQ(s.prompt_tokens, 12);
      EXPECT_EQ(s.completion_tokens, 6);
      // done_seen follows whether message_stop arrived whole.
      EXPECT_EQ(s.done_seen, ok);
    }
  }
}

// Memory running out at any allocation: nothing throws, the relay says it is broken, and the
// client still gets whole events only, ending with the error event when it could be made.
TEST(StreamRelay, RunningOutOfMemoryEndsTheStreamWithWholeEvents) {
  const std::string input = ev1 + ev2 + ev1 + done;
  bool saw_broken = false;
  // Each pass arms alloc_failure with a larger countdown. The loop ends at the first pass in which
  // no failure was injected, and there the output must equal the input.
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    std::string out;
    out.reserve(4096);  // the caller's buffer is not what fails here
    bool broken = false;
    alloc_failure::countdown = n;
    alloc_failure::persistent = false;
    alloc_failure::injected = false;
    {
      // Scoped so the relay is destroyed while failures are still armed, which covers its teardown
      // as well.
      stream_relay relay;
      feed_cut(input, 1, [&](std::string_view p) { relay.feed(p, out); });
      // Read before finish, which may itself need memory to write the error event.
      broken = relay.broken();
      relay.finish(true, {}, out);
    }
    // Disarmed before the checks so the test's own allocations cannot fail.
    alloc_failure::countdown = 0;
    if (!alloc_failure::injected) {
      EXPECT_EQ(out, input);
      break;
    }
    saw_broken = saw_broken || broken;
    expect_every_event_parses(out);
    if (broken) {
      // Whenever the relay reports broken, the output must end with its out-of-memory error event
      // followed by [DONE].
      EXPECT_TRUE(out.ends_with(error_event("the daemon ran out of memory"))) << out;
    }
  }
  // At least one countdown must hit an allocation that leaves the relay broken, or the broken path
  // would go untested.
  EXPECT_TRUE(saw_broken) << "no failure reached the framer";
}

}  // namespace
