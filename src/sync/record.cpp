#include "sync/record.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstring>

#include "config/config.hpp"
#include "database/codec.hpp"
#include "os/random.hpp"
#include "text/json.hpp"

namespace vup::sync {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kLogSuffix = ".jsonl";

// Upper-case digits are refused, so an identity has exactly one spelling.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Identity Identity::Random() {
  Identity id;
  os::RandomBytes(id.bytes.data(), id.bytes.size());
  return id;
}

std::optional<Identity> Identity::Parse(std::string_view hex) {
  if (hex.size() != 32) return std::nullopt;
  Identity id;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // High digit first: "7f" gives 7 << 4 | 15, which is 127.
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

std::string Identity::Hex() const {
  std::string s(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    s[2 * i] = kHex[bytes[i] >> 4];
    s[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  return s;
}

size_t IdentityHash::operator()(const Identity& id) const {
  uint64_t a, b;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  // Multiplying one half first keeps the halves from cancelling: a plain XOR would give 0 for
  // every identity whose halves are equal.
  return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

// One less than the history's bound leaves room for the line feed.
size_t MaxRecordLine() { return database::kMaxLineBytes - 1; }

std::optional<std::string> EncodeRecord(const Record& r) {
  std::string line;
  const std::string time = "\",\"datetime\":\"" + text::FormatRFC3339(r.time) + "\"";
  switch (r.kind) {
    case RecordKind::kEntry:
      line.reserve(r.value.size() + 192);
      line += "{\"sync\":\"" + r.id.Hex() + "\",\"value\":";
      text::AppendJSONString(line, r.value);
      line += ",\"datetime\":\"" + text::FormatRFC3339(r.time) + "\",\"device\":";
      text::AppendJSONString(line, r.device);
      if (r.pinned) line += ",\"pinned\":true";
      break;
    case RecordKind::kDeletion:
      line = "{\"delete\":\"" + r.id.Hex() + time;
      if (r.cleared) line += ",\"clear\":true";
      break;
    case RecordKind::kPin:
      line = "{\"pin\":\"" + r.id.Hex() + time;
      break;
    case RecordKind::kUnpin:
      line = "{\"unpin\":\"" + r.id.Hex() + time;
      break;
  }
  line += ",\"v\":" + std::to_string(kRecordVersion);
  if (r.writer) line += ",\"writer\":\"" + r.writer->Hex() + "\"";
  line += "}";
  if (line.size() > MaxRecordLine()) return std::nullopt;
  line.push_back('\n');
  return line;
}

std::optional<Record> DecodeRecord(std::string_view line) {
  if (line.size() > MaxRecordLine()) return std::nullopt;
  // One parser per thread: it keeps its buffers between lines.
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(line.data(), line.size()).get(doc)) return std::nullopt;
  simdjson::dom::object obj;
  if (doc.get_object().get(obj)) return std::nullopt;

  std::optional<std::string_view> sync, del, pin, unpin, value, datetime, device, writer;
  bool pinned = false, cleared = false;
  int64_t version = 1;
  for (auto field : obj) {
    std::string_view s;
    const auto take = [&](std::optional<std::string_view>& slot) {
      if (field.value.get_string().get(s)) return false;
      slot = s;
      return true;
    };
    bool ok = true;
    if (field.key == "sync") {
      ok = take(sync);
    } else if (field.key == "delete") {
      ok = take(del);
    } else if (field.key == "pin") {
      ok = take(pin);
    } else if (field.key == "unpin") {
      ok = take(unpin);
    } else if (field.key == "value") {
      ok = take(value);
    } else if (field.key == "datetime") {
      ok = take(datetime);
    } else if (field.key == "device") {
      ok = take(device);
    } else if (field.key == "writer") {
      ok = take(writer);
    } else if (field.key == "pinned") {
      bool b = false;
      if (!field.value.get_bool().get(b)) pinned = b;
    } else if (field.key == "clear") {
      bool b = false;
      if (!field.value.get_bool().get(b)) cleared = b;
    } else if (field.key == "v") {
      int64_t n = 0;
      if (field.value.get_int64().get(n) || n < 1) return std::nullopt;
      version = n;
    }
    if (!ok) return std::nullopt;
  }
  if (!datetime) return std::nullopt;
  auto time = text::ParseRFC3339(*datetime);
  if (!time) return std::nullopt;
  Record r;
  r.time = *time;
  r.version = static_cast<int>(std::min<int64_t>(version, 1 << 30));
  if (writer) {
    r.writer = Identity::Parse(*writer);
    if (!r.writer) return std::nullopt;
  }
  const int named = (sync ? 1 : 0) + (del ? 1 : 0) + (pin ? 1 : 0) + (unpin ? 1 : 0);
  if (named != 1) return std::nullopt;
  std::optional<Identity> id = Identity::Parse(sync ? *sync : del ? *del : pin ? *pin : *unpin);
  if (!id) return std::nullopt;
  r.id = *id;
  if (sync) {
    if (!value || !device || !config::ValidDeviceName(*device)) return std::nullopt;
    r.kind = RecordKind::kEntry;
    r.value = std::string(*value);
    r.device = std::string(*device);
    r.pinned = pinned;
  } else if (del) {
    r.kind = RecordKind::kDeletion;
    r.cleared = cleared;
  } else {
    r.kind = pin ? RecordKind::kPin : RecordKind::kUnpin;
  }
  return r;
}

std::string LogFileName(std::string_view device) { return std::string(device) + std::string(kLogSuffix); }

std::optional<std::string> DeviceOfLogFile(std::string_view fileName) {
  // The name ".jsonl" alone has no device part.
  if (fileName.size() <= kLogSuffix.size() || !fileName.ends_with(kLogSuffix)) return std::nullopt;
  std::string_view device = fileName.substr(0, fileName.size() - kLogSuffix.size());
  if (!config::ValidDeviceName(device)) return std::nullopt;
  // A sync engine's copy of a log it could not merge is not a device's log.
  if (device.find(".sync-conflict-") != std::string_view::npos) return std::nullopt;
  return std::string(device);
}

}  // namespace vup::sync
