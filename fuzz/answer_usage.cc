// Fuzz target for the audit's reading of pass-through answers: a stream fed whole, in growing
// pieces and event by event gives the same counts and text; a smaller text limit gives a
// prefix of the same text, never past the limit, and says it cut; counts are -1 or not
// negative. The same bytes read as a whole answer and as a
// request must not crash and keep to the limit.
//
// Input: a first byte (bits 0-2: the API, modulo the number of kinds; the rest: the longest
// piece, 1 to 32 bytes), then the stream.
#include "audit/answer_usage.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "answer usage invariant broken: %s\n", what);
  std::abort();
}

constexpr api_kind kinds[] = {api_kind::chat,       api_kind::completions, api_kind::responses,
                              api_kind::embeddings, api_kind::messages,    api_kind::count_tokens,
                              api_kind::models};
constexpr std::size_t small_limit = 16;

void check_counts(const answer_account& a) {
  check(a.input_tokens >= -1 && a.cache_read_tokens >= -1 && a.cache_write_tokens >= -1 &&
            a.output_tokens >= -1 && a.token_in() >= -1,
        "a count below -1");
  json_ptr usage = account_usage(a);
  check(!usage || (a.token_in() >= 0 && a.output_tokens >= 0), "usage without both counts");
}

bool same(const answer_account& a, const answer_account& b) {
  return a.input_tokens == b.input_tokens && a.cache_read_tokens == b.cache_read_tokens &&
         a.cache_write_tokens == b.cache_write_tokens && a.output_tokens == b.output_tokens &&
         a.text.text == b.text.text && a.text.cut == b.text.cut;
}

answer_account fed(api_kind kind, std::string_view input, std::size_t longest, std::size_t limit) {
  answer_stream_account reader(kind, limit);
  if (longest == 0) {
    check(reader.feed(input), "the reader ran out of memory");
    return reader.account();
  }
  std::size_t n = 1;
  for (std::size_t i = 0; i < input.size(); n = n % longest + 1) {
    const std::size_t take = std::min(n, input.size() - i);
    check(reader.feed(input.substr(i, take)), "the reader ran out of memory");
    i += take;
  }
  return reader.account();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const api_kind kind = kinds[(data[0] & 7) % std::size(kinds)];
  const std::size_t longest = (data[0] >> 3) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  const answer_account whole = fed(kind, input, 0, max_audit_text_bytes);
  check_counts(whole);
  check(same(whole, fed(kind, input, longest, max_audit_text_bytes)),
        "a split stream reads otherwise");

  sse_reader events;
  std::vector<sse_reader::event> list;
  check(events.feed(input, list), "the event reader ran out of memory");
  answer_stream_account one_by_one(kind);
  for (const auto& e : list) one_by_one.take_event(e.type, e.data);
  check(same(whole, one_by_one.account()), "events one by one read otherwise");

  const answer_account small = fed(kind, input, longest, small_limit);
  const std::string& full = whole.text.text;
  check(small.text.text.size() <= small_limit, "text past its limit");
  check(full.starts_with(small.text.text), "a limited text is not a prefix of the full one");
  check(whole.text.cut || small.text.cut == (full.size() > small_limit), "a cut not reported");

  const answer_account answer = read_whole_answer(kind, input, small_limit);
  check_counts(answer);
  check(answer.text.text.size() <= small_limit, "answer text past its limit");
  json_ptr request(json_tokener_parse(std::string(input).c_str()));
  const prompt_text prompt = request_prompt(kind, request.get(), small_limit);
  check(prompt.text.text.size() <= small_limit, "prompt text past its limit");
  return 0;
}
