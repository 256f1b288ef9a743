// twmod's state readers on arbitrary text: they accept exactly what the generic JSON reader and
// the record readers accept, with the same entries, and whatever they accept writes back to the
// same state.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "bin/twmod/state.hpp"
#include "util/json.hpp"

namespace {

// The readers over the whole JSON tree, as the state files were first read.
std::optional<tw::Json> tree_entries(std::string_view text) {
  tw::ParseLimits limits;
  limits.max_bytes = 512u << 20;
  auto v = tw::parse_json(text, limits);
  if (!v || !v->is_object()) return std::nullopt;
  auto it = v->find("entries");
  if (it == v->end() || !it->is_object()) return std::nullopt;
  return std::move(*it);
}

std::optional<tw::twmod::PublishedState> tree_published(std::string_view text) {
  auto entries = tree_entries(text);
  if (!entries) return std::nullopt;
  tw::twmod::PublishedState s;
  for (auto it = entries->begin(); it != entries->end(); ++it) {
    if (!it->is_object()) return std::nullopt;
    tw::Fields f{*it};
    auto id = f.str("id");
    auto action = f.str("action");
    auto until = f.i64("until");
    auto ts = f.i64("ts");
    if (!id || !action || !until || !ts) return std::nullopt;
    s.entries.emplace(it.key(), tw::twmod::PublishedEntry{*id, *action, *until, *ts});
  }
  return s;
}

std::optional<tw::twmod::FetchedState> tree_fetched(std::string_view text) {
  auto entries = tree_entries(text);
  if (!entries) return std::nullopt;
  tw::twmod::FetchedState s;
  for (auto it = entries->begin(); it != entries->end(); ++it) {
    tw::Json holder = tw::Json::object();
    holder["t"] = *it;
    auto t = tw::Fields{holder}.i64("t");
    if (!t) return std::nullopt;
    s.entries.emplace(it.key(), *t);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto s = tw::twmod::parse_published_state(text);
  auto tree_s = tree_published(text);
  if (s.has_value() != tree_s.has_value() || (s && s->entries != tree_s->entries)) __builtin_trap();
  if (s) {
    auto again = tw::twmod::parse_published_state(tw::twmod::published_state_text(*s));
    if (!again || again->entries != s->entries) __builtin_trap();
  }
  auto f = tw::twmod::parse_fetched_state(text);
  auto tree_f = tree_fetched(text);
  if (f.has_value() != tree_f.has_value() || (f && f->entries != tree_f->entries)) __builtin_trap();
  if (f) {
    auto again = tw::twmod::parse_fetched_state(tw::twmod::fetched_state_text(*f));
    if (!again || again->entries != f->entries) __builtin_trap();
  }
  return 0;
}
