/*
 * Converts event payloads and causes between their C++ structs, the compact JSON text kept by the
 * store and the JSON objects for the user interface. Each payload type's fields() tuple drives the
 * writing, the reading and the interface form, so all three agree on the keys. Reading takes two
 * passes: a SAX handler flattens the top-level object into an ordered member list, then the
 * `$type` text selects the reader that fills a struct from that list. Failures come back as
 * message strings, except that a causality that cannot be read counts as absent.
 */
#include "store/events.hpp"
#include "store/errors.hpp"

#include <climits>
#include <vector>

#include <fmt/format.h>

#include "common/json_text.hpp"
#include "common/utf8.hpp"
#include "store/errors.hpp"

namespace dravik::rt {

namespace {

template <class T>
struct IsOptional : std::false_type {};
// Inner is the wrapped type; read_field passes it to convert, which handles only bare strings,
// integers and enumerations.
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};

template <class T>
constexpr bool kIsEnum = std::is_enum_v<T>;

// ------------------------------------------------------------------ stored (compact) form

// Appends a JSON string with the standard escapes; non-ASCII goes out unchanged.
bool write_string(std::string& out, std::string_view s) {
  // The check comes before the append, so a refused text leaves `out` as it was.
  if (!valid_utf8(s)) return false;
  append_json_string(out, s);
  return true;
}

// Writes one member ",\"key\":value"; an absent optional writes nothing.
template <class M>
bool write_member(std::string& out, std::string_view key, const M& v) {
  if constexpr (IsOptional<M>::value) {
    // An absent optional counts as success, so it does not end the writing of the later fields.
    if (!v) return true;
    return write_member(out, key, *v);
  } else {
    // The comma needs no first-member test because write_payload has already put `$type` in front.
    // The key is also written before the value is checked, so after a false return `out` holds a
    // broken member and must be dropped.
    out += ',';
    write_string(out, key);
    out += ':';
    if constexpr (std::is_same_v<M, std::string>) {
      return write_string(out, v);
    } else if constexpr (std::is_same_v<M, int64_t>) {
      out += fmt::format_int(v).str();
      return true;
    } else {
      // A field of any other type, such as bool or int32_t, stops the build here until a branch is
      // added for it.
      static_assert(kIsEnum<M>);
      return write_string(out, enum_text(v));
    }
  }
}

template <class P>
std::expected<std::string, std::string> write_payload(const P& p) {
  std::string out = "{";
  write_string(out, "$type");
  out += ':';
  write_string(out, P::kType);
  bool ok = true;
  // The fields are written in tuple order, and the first failure makes `ok` short-circuit the
  // rest. A LeaseChanged with lease_id "a" and state "b" becomes
  // {"$type":"lease.changed","leaseId":"a","state":"b"}.
  std::apply([&](const auto&... f) { ((ok = ok && write_member(out, f.key, p.*(f.member))), ...); }, P::fields());
  if (!ok) return std::unexpected(std::string("a text of the payload is not valid UTF-8"));
  out += '}';
  return out;
}

// ------------------------------------------------------------------ strict reading

// A member value of the top-level object; nested values are only noted as compound.
struct FlatValue {
  // The JSON library reports an integer without a minus sign as unsigned, so 5 arrives as Uint and
  // -5 as Int; convert has to accept both.
  enum class Kind { Null, Bool, Int, Uint, Float, String, Compound } kind = Kind::Null;
  int64_t i = 0;
  uint64_t u = 0;
  bool b = false;
  std::string s;  // a string's text, or a float's raw text
};

// Words a value for the "invalid type" messages, for example integer `5` or string "x".
std::string describe(const FlatValue& v) {
  using K = FlatValue::Kind;
  switch (v.kind) {
    case K::Null:
      return "null";
    case K::Bool:
      return fmt::format("boolean `{}`", v.b);
    case K::Int:
      return fmt::format("integer `{}`", v.i);
    case K::Uint:
      return fmt::format("integer `{}`", v.u);
    case K::Float:
      return fmt::format("floating point `{}`", v.s);
    case K::String:
      return fmt::format("string \"{}\"", v.s);
    case K::Compound:
      return "a map or sequence";
  }
  return "value";
}

// Collects the members of one JSON object, in order, duplicates included. The whole text
// must be that one object, with only white space around it.
class FlatObjectSax : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::vector<std::pair<std::string, FlatValue>> members;
  std::string error;

  bool null() override { return scalar(FlatValue{}); }
  bool boolean(bool b) override {
    FlatValue v{FlatValue::Kind::Bool};
    v.b = b;
    return scalar(std::move(v));
  }
  bool number_integer(number_integer_t n) override {
    FlatValue v{FlatValue::Kind::Int};
    v.i = n;
    return scalar(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) override {
    FlatValue v{FlatValue::Kind::Uint};
    v.u = n;
    return scalar(std::move(v));
  }
  bool number_float(number_float_t, const string_t& raw) override {
    FlatValue v{FlatValue::Kind::Float};
    // The raw text keeps the number in messages as it was written. Integers too large for 64 bits
    // also arrive here, because the library falls back to floating point for them.
    v.s = raw;
    return scalar(std::move(v));
  }
  bool string(string_t& s) override {
    FlatValue v{FlatValue::Kind::String};
    v.s = std::move(s);
    return scalar(std::move(v));
  }
  bool binary(binary_t&) override { return scalar(FlatValue{FlatValue::Kind::Compound}); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      // The outermost object is the container itself, so it is entered without being recorded as a
      // member.
      depth_ = 1;
      return true;
    }
    return open_compound();
  }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) {
      error = "invalid type: sequence, expected a map";
      // Returning false stops the parse at once, and read_flat_object then reports the text left
      // in `error`.
      return false;
    }
    return open_compound();
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  bool scalar(FlatValue v) {
    if (depth_ == 0) {
      error = fmt::format("invalid type: {}, expected a map", describe(v));
      return false;
    }
    // Only values directly inside the outer object are kept. For {"a":1,"b":{"c":2}} the list is a
    // = Uint 1 and b = Compound; c sits at depth 2 and is dropped.
    if (depth_ == 1) members.emplace_back(key_, std::move(v));
    return true;
  }
  bool open_compound() {
    // The compound is recorded before the depth rises, while key_ still holds its name, so it
    // gives one entry however much it contains.
    if (depth_ == 1) members.emplace_back(key_, FlatValue{FlatValue::Kind::Compound});
    ++depth_;
    return true;
  }

  // 0 before the outer object opens, 1 directly inside it, and higher within nested objects and
  // arrays.
  int depth_ = 0;
  std::string key_;
};

std::expected<std::vector<std::pair<std::string, FlatValue>>, std::string> read_flat_object(std::string_view text) {
  if (json_starts_with_bom(text)) return std::unexpected(std::string(kJsonBomMessage));
  FlatObjectSax sax;
  bool ok = false;
  try {
    // The last argument asks for strict parsing, which rejects anything but white space after the
    // object.
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) return std::unexpected(sax.error.empty() ? std::string("malformed JSON") : sax.error);
  return std::move(sax.members);
}

// Converts a non-null member value to a field of type M (optionals unwrapped by the caller).
template <class M>
std::expected<M, std::string> convert(const FlatValue& v) {
  using K = FlatValue::Kind;
  if constexpr (std::is_same_v<M, std::string>) {
    if (v.kind != K::String) return std::unexpected(fmt::format("invalid type: {}, expected a string", describe(v)));
    return v.s;
  } else if constexpr (std::is_same_v<M, int64_t>) {
    if (v.kind == K::Int) return v.i;
    if (v.kind == K::Uint) {
      // 9223372036854775807 is the largest value let through; one more would not fit int64_t and
      // is refused instead of wrapping.
      if (v.u <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v.u);
      return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", v.u));
    }
    // Floats end here even when whole, so 1.0 is not accepted as 1.
    return std::unexpected(fmt::format("invalid type: {}, expected i64", describe(v)));
  } else {
    static_assert(kIsEnum<M>);
    if (v.kind != K::String)
      return std::unexpected(fmt::format("invalid type: {}, expected a variant name", describe(v)));
    // The match is exact: "active" gives TaskState::Active, while "Active" is an unknown variant.
    if (auto e = enum_from_text<M>(v.s)) return *e;
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", v.s, enum_text_list<M>()));
  }
}

// Reads one field from the collected members into `target`.
template <class M>
std::expected<void, std::string> read_field(const std::vector<std::pair<std::string, FlatValue>>& members,
                                            std::string_view key, M& target) {
  // The scan goes on past the first match so that a repeated key is refused and neither value
  // silently wins.
  const FlatValue* found = nullptr;
  for (const auto& [k, v] : members) {
    if (k != key) continue;
    if (found) return std::unexpected(fmt::format("duplicate field `{}`", key));
    found = &v;
  }
  if constexpr (IsOptional<M>::value) {
    // For an optional field, JSON null and a missing key mean the same. A required field rejects
    // both, null through convert's type error.
    if (!found || found->kind == FlatValue::Kind::Null) {
      target.reset();
      return {};
    }
    auto r = convert<typename IsOptional<M>::Inner>(*found);
    if (!r) return std::unexpected(r.error());
    target = std::move(*r);
    return {};
  } else {
    if (!found) return std::unexpected(fmt::format("missing field `{}`", key));
    auto r = convert<M>(*found);
    if (!r) return std::unexpected(r.error());
    target = std::move(*r);
    return {};
  }
}

template <class P>
std::expected<EventPayload, std::string> read_payload(const std::vector<std::pair<std::string, FlatValue>>& members) {
  P p{};
  std::expected<void, std::string> status;
  // Once a field fails, the remaining ones are skipped and that first error is returned. Members
  // that fields() does not name, `$type` among them, are never looked up and so do not cause an
  // error.
  std::apply([&](const auto&... f) { ((status = status ? read_field(members, f.key, p.*(f.member)) : status), ...); },
             P::fields());
  if (!status) return std::unexpected(status.error());
  return EventPayload(std::move(p));
}

using PayloadReader =
    std::expected<EventPayload, std::string> (*)(const std::vector<std::pair<std::string, FlatValue>>&);

struct KindEntry {
  std::string_view type;
  PayloadReader read;
};

// Expands to one entry per alternative of EventPayload, in variant order. A new alternative joins
// the table by itself, provided it has kType and fields().
template <size_t... I>
constexpr std::array<KindEntry, sizeof...(I)> make_kind_table(std::index_sequence<I...>) {
  return {KindEntry{std::variant_alternative_t<I, EventPayload>::kType,
                    &read_payload<std::variant_alternative_t<I, EventPayload>>}...};
}
constexpr auto kKinds = make_kind_table(std::make_index_sequence<std::variant_size_v<EventPayload>>{});

std::string kind_list() {
  std::string out;
  for (const auto& k : kKinds) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", k.type);
  }
  return out;
}

// ------------------------------------------------------------------ user-interface form

template <class M>
void put_member(nlohmann::json& obj, std::string_view key, const M& v) {
  if constexpr (IsOptional<M>::value) {
    // An absent optional leaves its key out of the object instead of setting it to null.
    if (v) put_member(obj, key, *v);
  } else if constexpr (std::is_same_v<M, std::string>) {
    json_str_member(obj, key, v);
  } else if constexpr (std::is_same_v<M, int64_t>) {
    json_int_member(obj, key, v);
  } else {
    static_assert(kIsEnum<M>);
    json_str_member(obj, key, enum_text(v));
  }
}

}  // namespace

std::string_view payload_kind_text(const EventPayload& p) {
  // decltype(v) is a const reference, so it must be decayed before kType can be named on it.
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::kType; }, p);
}

size_t event_bytes(const EventEnvelope& e) {
  // Sizes are in bytes. With a 10-byte stream id, a 20-byte timestamp and an OutputDelta text of
  // 1000 bytes the result is 256 + 10 + 20 + 1000 = 1286. Kinds not listed below add nothing of
  // their own.
  size_t n = 256 + e.stream_id.size() + e.timestamp.size();
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, OutputDelta>) n += p.text.size();
        else if constexpr (std::is_same_v<P, Diagnostic>) n += p.message.size();
        else if constexpr (std::is_same_v<P, ApprovalRequested>) n += p.summary ? p.summary->size() : 0;
      },
      e.payload);
  return n;
}

EventEnvelope new_event_envelope(std::string stream_id, int64_t seq, std::optional<Causality> causality,
                                 EventPayload payload, std::string timestamp) {
  EventEnvelope e;
  e.stream_id = std::move(stream_id);
  e.seq = seq;
  e.schema_version = 1;
  // This is a separate copy, so replacing e.payload later does not update it.
  e.type = std::string(payload_kind_text(payload));
  e.causality = std::move(causality);
  e.payload = std::move(payload);
  e.timestamp = std::move(timestamp);
  return e;
}

std::expected<std::string, std::string> payload_stored_json(const EventPayload& p) {
  return std::visit([](const auto& v) { return write_payload(v); }, p);
}

std::expected<std::string, std::string> causality_stored_json(const Causality& c) {
  std::string out = "{";
  bool first = true;
  bool ok = true;
  // Every member here is optional, so the first one present must go without a comma. With run_id
  // "r1" and attempt 2 the text is {"runId":"r1","attempt":2}; with nothing set it is {}.
  auto sep = [&] {
    if (!first) out += ',';
    first = false;
  };
  if (c.command_id) {
    sep();
    out += "\"commandId\":";
    ok = ok && write_string(out, *c.command_id);
  }
  if (c.run_id) {
    sep();
    out += "\"runId\":";
    ok = ok && write_string(out, *c.run_id);
  }
  if (c.attempt) {
    sep();
    out += "\"attempt\":";
    out += fmt::format_int(*c.attempt).str();
  }
  if (!ok) return std::unexpected(std::string("a text of the causality is not valid UTF-8"));
  out += '}';
  return out;
}

std::expected<EventPayload, std::string> parse_event_payload(std::string_view text) {
  // The whole object is collected before the tag is sought, so `$type` may stand anywhere in it,
  // although the writer puts it first.
  auto members = read_flat_object(text);
  if (!members) return std::unexpected(members.error());
  const FlatValue* tag = nullptr;
  for (const auto& [k, v] : *members) {
    if (k != "$type") continue;
    if (tag) return std::unexpected(std::string("duplicate field `$type`"));
    tag = &v;
  }
  if (!tag) return std::unexpected(std::string("missing field `$type`"));
  if (tag->kind != FlatValue::Kind::String)
    return std::unexpected(fmt::format("invalid type: {}, expected a variant identifier", describe(*tag)));
  // The chosen reader gets the same member list, so the text is parsed only once.
  for (const auto& k : kKinds)
    if (k.type == tag->s) return k.read(*members);
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", tag->s, kind_list()));
}

std::optional<Causality> parse_causality(std::string_view text) {
  auto members = read_flat_object(text);
  if (!members) return std::nullopt;
  // All three members are optional, so {} yields a present but empty Causality, unlike the nullopt
  // returned for malformed text, a duplicate key or a value of the wrong type.
  Causality c;
  if (!read_field(*members, "commandId", c.command_id)) return std::nullopt;
  if (!read_field(*members, "runId", c.run_id)) return std::nullopt;
  if (!read_field(*members, "attempt", c.attempt)) return std::nullopt;
  return c;
}

nlohmann::json payload_to_json(const EventPayload& p) {
  return std::visit(
      [](const auto& v) {
        using P = std::decay_t<decltype(v)>;
        nlohmann::json obj = nlohmann::json::object();
        json_type_tag_member(obj, P::kType);
        // Uses the same fields() tuple as the stored form, so a field added there shows up in
        // both.
        std::apply([&](const auto&... f) { (put_member(obj, f.key, v.*(f.member)), ...); }, P::fields());
        return obj;
      },
      p);
}

nlohmann::json causality_to_json(const Causality& c) {
  nlohmann::json obj = nlohmann::json::object();
  if (c.command_id) json_str_member(obj, "commandId", *c.command_id);
  if (c.run_id) json_str_member(obj, "runId", *c.run_id);
  if (c.attempt) json_int_member(obj, "attempt", *c.attempt);
  return obj;
}

nlohmann::json event_to_json(const EventEnvelope& e) {
  nlohmann::json obj = nlohmann::json::object();
  json_str_member(obj, "streamId", e.stream_id);
  json_int_member(obj, "seq", e.seq);
  json_int_member(obj, "schemaVersion", e.schema_version);
  json_str_member(obj, "type", e.type);
  // An event without a cause has no causality key, while a present but empty cause gives an empty
  // object.
  if (e.causality) obj["causality"] = causality_to_json(*e.causality);
  obj["payload"] = payload_to_json(e.payload);
  json_str_member(obj, "timestamp", e.timestamp);
  return obj;
}

}  // namespace dravik::rt
