/*
 * Keeps picture metadata in memory as plain vectors: raw JPEG segments as marker code plus
 * payload, and IPTC datasets as record, dataset and data. Segment additions and replacements are
 * refused when the payload would not fit one segment. Sort groups segments by marker code and puts
 * ICC profile chunks into their sequence order. The IPTC edit methods set the change mark whenever
 * they alter the list.
 */
#include "image/metadata.h"

#include <algorithm>
#include <cstring>

namespace lumastamp::image {

namespace {

constexpr std::uint8_t kApp2 = 0xE2;
constexpr char kIccSignature[] = "ICC_PROFILE";  // with its zero byte: 12 bytes

// The sequence byte of an ICC chunk, or -1 when the payload is not one.
int IccSequence(const MarkerList::Entry& entry) {
  // A chunk needs more than 13 bytes: the 12 signature bytes, the sequence byte at offset 12, the
  // byte after it and some profile data. Shorter APP2 payloads count as other segments.
  if (entry.code != kApp2 || entry.bytes.size() <= 13) return -1;
  if (std::memcmp(entry.bytes.data(), kIccSignature, sizeof kIccSignature) != 0) return -1;
  return entry.bytes[12];
}

}  // namespace

int MarkerList::IndexOf(std::uint8_t code) const {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].code == code) return int(i);
  return -1;
}

bool MarkerList::Append(std::uint8_t code, std::span<const std::uint8_t> bytes) {
  // Payloads over the limit are refused, so each stored entry fits one segment's 16-bit length.
  if (bytes.size() > kMaxSegmentPayload) return false;
  entries_.push_back(Entry{code, {bytes.begin(), bytes.end()}});
  return true;
}

bool MarkerList::Replace(int index, std::uint8_t code, std::span<const std::uint8_t> bytes) {
  if (index < 0 || std::size_t(index) >= entries_.size() || bytes.size() > kMaxSegmentPayload) return false;
  entries_[std::size_t(index)] = Entry{code, {bytes.begin(), bytes.end()}};
  return true;
}

void MarkerList::Delete(int index) {
  // An out-of-range index is ignored without any signal.
  if (index >= 0 && std::size_t(index) < entries_.size()) entries_.erase(entries_.begin() + index);
}

void MarkerList::Sort() {
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.code < b.code; });
  // ICC chunks then take their sequence order within the places they hold;
  // other APP2 segments stay where they are. (One comparator for both would
  // not be a strict weak order.)
  std::vector<std::size_t> places;
  std::vector<Entry> chunks;
  // After the first sort all APP2 entries form one run, so every recorded place lies inside it.
  // For example, APP2 entries with sequences 2, none, 1 become 1, none, 2.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (IccSequence(entries_[i]) < 0) continue;
    places.push_back(i);
    chunks.push_back(std::move(entries_[i]));
  }
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const Entry& a, const Entry& b) { return IccSequence(a) < IccSequence(b); });
  // Refills the moved-from slots in order of place, so the k-th smallest sequence lands in the
  // k-th ICC slot.
  for (std::size_t k = 0; k < places.size(); ++k) entries_[places[k]] = std::move(chunks[k]);
}

void IptcInfoList::Add(std::uint8_t record, std::uint8_t dataset, std::span<const std::uint8_t> data) {
  items_.push_back(Item{record, dataset, {data.begin(), data.end()}});
  userChanged_ = true;
}

void IptcInfoList::Add(std::uint8_t record, std::uint8_t dataset, std::string_view text) {
  // The text's bytes are stored as they are, with no terminator added.
  Add(record, dataset, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void IptcInfoList::Delete(int index) {
  // An out-of-range index changes nothing and leaves the change mark as it is.
  if (index < 0 || std::size_t(index) >= items_.size()) return;
  items_.erase(items_.begin() + index);
  userChanged_ = true;
}

void IptcInfoList::Clear() {
  items_.clear();
  userChanged_ = true;
}

void IptcInfoList::CopyFrom(const IptcInfoList& other) {
  items_ = other.items_;
  // Marks the list changed even when the copied items equal the old ones.
  userChanged_ = true;
}

}  // namespace lumastamp::image
