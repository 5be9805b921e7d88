// IPTC datasets and the Photoshop image resources that carry them in JPEG
// files: one parser, one dataset writer and one resource walk for every
// format and for the copyright editor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "image/metadata.h"

namespace lumastamp::formats::metadata {

// Fills `list` from an APP13 payload ("Photoshop 3.0" and resources, the
// datasets in resource 0x0404) or from bare datasets (TIFF stores them so);
// reports whether any dataset was found. It never marks the list changed.
bool ParseIptc(std::span<const std::uint8_t> payload, image::IptcInfoList& list);

// One dataset: 0x1C, record, dataset, the length (2 bytes below 32 KiB,
// else 0x80 0x04 and 4 bytes), the data.
void AppendDataset(std::vector<std::uint8_t>& out, const image::IptcInfoList::Item& item);

// The payload for `list`, with or without the Photoshop resource around the
// datasets; none for an empty list. The record version (2:0) and empty
// items are left to whoever frames the datasets.
std::optional<std::vector<std::uint8_t>> BuildIptc(const image::IptcInfoList& list, bool withPhotoshopHeader);
// The datasets as the TIFF IPTC tag stores them: every item with a short
// length, padded with zero bytes to whole LONGs. Empty for none.
std::vector<std::uint8_t> BuildTiffIptc(const image::IptcInfoList& list);

// "Photoshop 3.0" and its zero byte, ahead of the resources.
bool IsPhotoshopPayload(std::span<const std::uint8_t> payload);

inline constexpr std::uint16_t kIptcResourceId = 0x0404;
inline constexpr std::uint16_t kIptcDigestResourceId = 0x0425;

// One image resource: "8BIM", id, padded Pascal name, 4-byte size, data
// padded to even.
struct PhotoshopResource {
  std::uint16_t id = 0;
  std::size_t start = 0;   // of "8BIM"
  std::size_t sizeAt = 0;  // of the size field; the name lies before it
  std::span<const std::uint8_t> data;  // cut where the payload ends
};

struct ResourceWalk {
  enum class Stop {
    End,           // fewer bytes than a resource header are left
    NotResource,   // the bytes at `end` are no resource
    Cut,           // a resource's header or data passes the payload's end
  };
  std::vector<PhotoshopResource> resources;
  std::size_t end = 0;  // where the walk stopped
  Stop stop = Stop::End;
};
// Walks the resources of a Photoshop payload; every size is checked against
// the payload before it is used. Nothing is found in other payloads.
ResourceWalk WalkPhotoshopResources(std::span<const std::uint8_t> payload);

// MD5 (RFC 1321): the IPTC digest resource holds it over the datasets.
std::vector<std::uint8_t> Md5(std::span<const std::uint8_t> data);

}  // namespace lumastamp::formats::metadata
