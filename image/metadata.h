// Picture metadata that travels with the parameter record from load to save:
// the raw application segments of a JPEG file, IPTC items, the ICC profile.
// The codecs that read and write these live with the formats that use them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace lumastamp::image {

// A JPEG segment length is 16 bits and counts its own two bytes.
inline constexpr std::size_t kMaxSegmentPayload = 65533;

// Raw JPEG segments (APP0..APP15, COM) in file order, payloads without the
// marker and length bytes.
class MarkerList {
 public:
  struct Entry {
    std::uint8_t code = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  int Count() const { return int(entries_.size()); }
  bool Empty() const { return entries_.empty(); }
  std::uint8_t Code(int index) const { return entries_.at(std::size_t(index)).code; }
  std::span<const std::uint8_t> Payload(int index) const { return entries_.at(std::size_t(index)).bytes; }
  int Length(int index) const { return int(entries_.at(std::size_t(index)).bytes.size()); }
  const std::vector<Entry>& Entries() const { return entries_; }

  // Index of the first entry with `code`, or -1.
  int IndexOf(std::uint8_t code) const;
  // Copies the bytes; false (and nothing stored) when they cannot fit one segment.
  bool Append(std::uint8_t code, std::span<const std::uint8_t> bytes);
  bool Replace(int index, std::uint8_t code, std::span<const std::uint8_t> bytes);
  void Delete(int index);
  void Clear() { entries_.clear(); }

  // By marker code, keeping file order among equal codes except that ICC
  // profile chunks follow their sequence numbers.
  void Sort();

  friend bool operator==(const MarkerList&, const MarkerList&) = default;

 private:
  std::vector<Entry> entries_;
};

// IPTC datasets (record, dataset, data) in file order.
class IptcInfoList {
 public:
  struct Item {
    std::uint8_t record = 0;
    std::uint8_t dataset = 0;
    std::vector<std::uint8_t> data;
    friend bool operator==(const Item&, const Item&) = default;
  };

  int Count() const { return int(items_.size()); }
  bool Empty() const { return items_.empty(); }
  const Item& At(int index) const { return items_.at(std::size_t(index)); }
  const std::vector<Item>& Items() const { return items_; }

  // Edits by the program or the user: each marks the list as changed, so the
  // next JPEG save rebuilds the IPTC segment from it.
  void Add(std::uint8_t record, std::uint8_t dataset, std::span<const std::uint8_t> data);
  void Add(std::uint8_t record, std::uint8_t dataset, std::string_view text);
  void Delete(int index);
  void Clear();
  void CopyFrom(const IptcInfoList& other);

  bool UserChanged() const { return userChanged_; }
  void SetUserChanged(bool value) { userChanged_ = value; }

  // Used by the codec that fills the list from a file: no change mark.
  void Reset() {
    items_.clear();
    userChanged_ = false;
  }
  void AppendFromFile(Item item) { items_.push_back(std::move(item)); }

 private:
  std::vector<Item> items_;
  bool userChanged_ = false;
};

// An ICC profile carried as data; pixels are never transformed by it.
class IccProfileData {
 public:
  bool Empty() const { return bytes_.empty(); }
  std::size_t Size() const { return bytes_.size(); }
  std::span<const std::uint8_t> Bytes() const { return bytes_; }
  void Assign(std::vector<std::uint8_t> bytes) { bytes_ = std::move(bytes); }
  void Clear() {
    bytes_.clear();
    name_.clear();
  }
  // The label a PNG gives its profile (empty: none known), kept for PNG saves.
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::string name_;
};

}  // namespace lumastamp::image
