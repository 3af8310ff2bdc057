// The chunker and the chunk list.
#include "release/chunks.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>
#include <bit>

#include "platform/sha256.h"
#include "release/json_reader.h"
#include "release/release_index.h"

namespace vantir {
namespace {

// The gear table: one random 64-bit value per byte value. Any fixed table works; publisher and
// launcher must use the same one, so it is generated here from a fixed seed (splitmix64).
constexpr std::array<uint64_t, 256> make_gear() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 0x56616e7469724344;  // fixed forever: changing it moves every cut
  for (uint64_t& value : table) {
    state += 0x9e3779b97f4a7c15;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    value = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<uint64_t, 256> kGear = make_gear();

// A mask of the top `bits` bits: the hash shifts left by one a byte, so its top bits depend on
// the last 64 bytes only.
constexpr uint64_t top_bits(int bits) { return bits <= 0 ? 0 : ~uint64_t{0} << (64 - bits); }

using json::Field;
using json::Walker;

constexpr std::array<Field, 2> kListFields = {{{"size", true, false}, {"chunks", true, false}}};
constexpr std::array<Field, 5> kChunkFields = {{{"offset", true, false},
                                                {"size", true, false},
                                                {"sha256", true, false},
                                                {"object_sha256", true, false},
                                                {"object_size", true, false}}};

bool read_digest(Walker& w, uint32_t index, std::string& out) {
  if (!w.read_string(index, out)) return false;
  if (!is_sha256_text(out)) return w.type_error(index, "a SHA-256 digest");
  out = lowercase_digest(out);
  return true;
}

// The most a zstd frame of `size` bytes can take (zstd's own bound is about size / 256 over).
uint64_t object_bound(uint64_t size) { return size + size / 128 + 1024; }

}  // namespace

// FastCDC with normalized chunking: below the average size a cut needs more zero bits, above it
// fewer, which keeps chunk sizes close to the average; nothing is cut before the minimum.
size_t next_chunk(std::span<const unsigned char> data, const ChunkSizes& sizes) {
  const size_t n = data.size();
  if (n <= sizes.min) return n;
  const int bits = std::bit_width(sizes.average) - 1;
  const uint64_t mask_small = top_bits(bits + 2);
  const uint64_t mask_large = top_bits(bits - 2);
  const size_t normal = std::min<size_t>(sizes.average, n);
  const size_t end = std::min<size_t>(sizes.max, n);
  uint64_t hash = 0;
  size_t i = sizes.min;
  for (; i < normal; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & mask_small) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & mask_large) == 0) return i + 1;
  }
  return end;
}

void for_each_chunk(std::span<const char> data,
                    const std::function<void(uint64_t offset, size_t size)>& on_chunk,
                    const ChunkSizes& sizes) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  uint64_t offset = 0;
  while (offset < data.size()) {
    const size_t size = next_chunk({bytes + offset, data.size() - offset}, sizes);
    on_chunk(offset, size);
    offset += size;
  }
}

std::unordered_map<std::string, ChunkPlace> chunks_by_digest(std::span<const char> data,
                                                             const ChunkSizes& sizes) {
  std::unordered_map<std::string, ChunkPlace> found;
  for_each_chunk(
      data,
      [&](uint64_t offset, size_t size) {
        platform::Sha256 sha;
        sha.update(data.data() + offset, size);
        found.try_emplace(sha.finish_hex(), ChunkPlace{offset, size});
      },
      sizes);
  return found;
}

Result<ChunkList> parse_chunk_list(std::string_view text) {
  return json::read_document<ChunkList>(text, [](Walker& w, uint32_t root, ChunkList& out) {
    return w.read_record(root, "ChunkList", kListFields, [&](size_t field, uint32_t value) {
      if (field == 0) return w.read_u64(value, out.size);
      if (w.doc()[value].kind == json::Kind::Array) out.chunks.reserve(w.doc().count(value));
      return w.read_list(value, "a sequence", [&](uint32_t element) {
        ChunkRef& chunk = out.chunks.emplace_back();
        return w.read_record(element, "ChunkRef", kChunkFields, [&](size_t f, uint32_t v) {
          switch (f) {
            case 0:
              return w.read_u64(v, chunk.offset);
            case 1:
              return w.read_u64(v, chunk.size);
            case 2:
              return read_digest(w, v, chunk.sha256);
            case 3:
              return read_digest(w, v, chunk.object.sha256);
            default:
              return w.read_u64(v, chunk.object.size);
          }
        });
      });
    });
  });
}

std::string chunk_list_json(const ChunkList& list) {
  rapidjson::StringBuffer text;
  rapidjson::Writer<rapidjson::StringBuffer> writer(text);
  const auto string = [&](std::string_view s) {
    writer.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  };
  writer.StartObject();
  writer.Key("size");
  writer.Uint64(list.size);
  writer.Key("chunks");
  writer.StartArray();
  for (const ChunkRef& chunk : list.chunks) {
    writer.StartArray();
    writer.Uint64(chunk.offset);
    writer.Uint64(chunk.size);
    string(chunk.sha256);
    string(chunk.object.sha256);
    writer.Uint64(chunk.object.size);
    writer.EndArray();
  }
  writer.EndArray();
  writer.EndObject();
  return std::string(text.GetString(), text.GetSize());
}

uint64_t chunk_list_body_limit(uint64_t size) {
  const uint64_t chunks = size / kChunkSizes.min + 1;
  if (chunks >= (kChunkListBodyLimit - 4096) / 256) return kChunkListBodyLimit;
  return 4096 + chunks * 256;
}

Status check_chunk_list(const ChunkList& list, uint64_t size) {
  if (list.size != size) return fail("it describes another file size");
  uint64_t at = 0;
  // A digest names one run of bytes: the route copies a fetched chunk to every place with its
  // digest, so two sizes for one digest would copy past a place's end.
  std::unordered_map<std::string_view, size_t> first_with;
  for (size_t i = 0; i < list.chunks.size(); ++i) {
    const ChunkRef& chunk = list.chunks[i];
    const std::string which = "chunk " + std::to_string(i + 1);
    if (chunk.offset != at) {
      return fail(which + (chunk.offset < at ? " overlaps the one before" : " leaves a gap"));
    }
    if (chunk.size == 0 || chunk.size > kChunkSizes.max) return fail(which + " has a bad size");
    if (chunk.size > size - at) return fail(which + " ends past the file");
    // The chunker cuts nothing shorter but the file's end: a list of tiny chunks only costs
    // requests.
    if (chunk.size < kChunkSizes.min && at + chunk.size != size) {
      return fail(which + " is shorter than any cut but the last");
    }
    if (const auto [first, fresh] = first_with.try_emplace(chunk.sha256, i); !fresh) {
      if (list.chunks[first->second].size != chunk.size) {
        return fail(which + " has the digest of chunk " + std::to_string(first->second + 1) +
                    " at another size");
      }
    }
    if (chunk.object.size == 0 || chunk.object.size > object_bound(chunk.size)) {
      return fail(which + "'s object has a bad size");
    }
    at += chunk.size;
  }
  if (at != size) return fail("its chunks end before the file does");
  return {};
}

}  // namespace vantir
