// The per-device log format of a synced history. Each device writes only
// its own log, DEVICE.jsonl in the shared folder, one JSON object per line
// and no whitespace:
//
//   {"sync":"<32 hex>","value":"...","datetime":"<RFC
//   3339>","device":"laptop"[,"pinned":true],"v":2,"writer":"<32 hex>"}
//   {"delete":"<32 hex>","datetime":"<RFC 3339>"[,"clear":true],"v":2,"writer":"<32 hex>"}
//   {"pin":"<32 hex>","datetime":"<RFC 3339>","v":2,"writer":"<32 hex>"}
//   {"unpin":"<32 hex>","datetime":"<RFC 3339>","v":2,"writer":"<32 hex>"}
//
// An entry record carries a copied text under its identity (128 random bits
// as 32 lower-case hexadecimal digits), the time it was recorded (a later
// record of the same identity: copied again, moved up) and the device that
// recorded it. A deletion record says that the entry with that identity was
// deleted by a person, at that time; "clear" marks one a clear made, which
// spares an entry pinned anywhere. A pin or unpin record sets the entry's
// pin everywhere. "v" is the record format's version (1, the first, wrote
// none: its entry and deletion records read the same); "writer" names the
// installation that wrote the line, so that two machines writing one log
// are found out. Strings are escaped as the history's (text/json.hpp). A
// line, not counting its line feed, is shorter than the history's
// kMaxLineBytes: the writer refuses a longer record and a reader skips one.
// Members beyond these are ignored, so the format can grow.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/time.hpp"

namespace vup::sync {

// 128 bits that name one entry across every device.
struct Identity {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const Identity&) const = default;
  auto operator<=>(const Identity&) const = default;

  // A new identity from the system's random source.
  static Identity Random();
  // The identity of 32 lower-case hexadecimal digits, or nullopt.
  static std::optional<Identity> Parse(std::string_view hex);
  std::string Hex() const;
};

struct IdentityHash {
  size_t operator()(const Identity& id) const;
};

enum class RecordKind { kEntry, kDeletion, kPin, kUnpin };

// The version EncodeRecord writes.
inline constexpr int kRecordVersion = 2;

struct Record {
  RecordKind kind = RecordKind::kEntry;
  Identity id;
  std::string value;               // entry records only: the exact text
  text::Time time;                 // when it was recorded, deleted, pinned or unpinned
  std::string device;              // entry records only: the device that recorded it
  bool pinned = false;             // entry records only: pinned when written
  bool cleared = false;            // deletion records only: made by a clear
  int version = 1;                 // as read; EncodeRecord writes kRecordVersion
  std::optional<Identity> writer;  // the installation that wrote it, when told
};

// The longest line a log holds, not counting its line feed.
size_t MaxRecordLine();

// The record's line, line feed included, or nullopt when it would be too
// long for a reader to accept.
std::optional<std::string> EncodeRecord(const Record& r);

// Reads one line (without its line feed). Nullopt when it is not a record:
// not JSON, not an object, a member missing or of the wrong type, an
// identity that is not 32 lower-case hex digits, a time that does not read,
// an entry without a device, or a line too long.
std::optional<Record> DecodeRecord(std::string_view line);

// The log file name of a device ("laptop.jsonl"), and the device a log file
// name belongs to (nullopt for a name that is not a log's: a device name as
// config::ValidDeviceName accepts it, then ".jsonl").
std::string LogFileName(std::string_view device);
std::optional<std::string> DeviceOfLogFile(std::string_view fileName);

}  // namespace vup::sync
