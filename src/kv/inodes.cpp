/*
 * Keeps a node's entries as sorted chunks plus a table of each chunk's first index, so finding an
 * index is a binary search over starts_ and an insert shifts only one chunk. Every method that
 * changes chunks_ then calls renumber from the first chunk whose start may have moved, since
 * locate reads starts_.
 */
#include <algorithm>

#include "kv/internal.h"

namespace kv::detail {

std::pair<size_t, size_t> InodeList::locate(size_t i) const {
  if (chunks_.size() == 1) return {0, i};
  // upper_bound finds the first chunk starting past i, and the chunk before it holds i: with
  // starts_ {0, 512, 700} and i = 600 this gives chunk 1, offset 88.
  size_t c = std::upper_bound(starts_.begin(), starts_.end(), i) - starts_.begin() - 1;
  return {c, i - starts_[c]};
}

void InodeList::renumber(size_t from) {
  starts_.resize(chunks_.size());
  for (size_t c = from; c < chunks_.size(); ++c) {
    starts_[c] = c == 0 ? 0 : starts_[c - 1] + chunks_[c - 1].size();
  }
}

size_t InodeList::LowerBound(std::string_view key) const {
  auto less = [](const Inode& in, std::string_view k) { return CompareKeys(in.key, k) < 0; };
  // The first chunk whose last key is at or above key holds the answer.
  size_t lo = 0, hi = chunks_.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (less(chunks_[mid].back(), key)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // Every chunk's last key is below key, so no entry is at or above it.
  if (lo == chunks_.size()) return size_;
  const auto& chunk = chunks_[lo];
  return starts_[lo] + (std::lower_bound(chunk.begin(), chunk.end(), key, less) - chunk.begin());
}

void InodeList::Insert(size_t i, const Inode& in) {
  if (chunks_.empty()) {
    chunks_.emplace_back().push_back(in);
    starts_.assign(1, 0);
    size_ = 1;
    return;
  }
  size_t c, o;
  // Index size_ goes to the end of the last chunk.
  if (i == size_) {
    c = chunks_.size() - 1;
    o = chunks_[c].size();
  } else {
    std::tie(c, o) = locate(i);
  }
  auto& chunk = chunks_[c];
  chunk.insert(chunk.begin() + o, in);
  ++size_;
  // An overfull chunk is halved: 513 entries leave 256 here and put 257 in a new chunk right after
  // it.
  if (chunk.size() > kMaxChunk) {
    std::vector<Inode> right(chunk.begin() + chunk.size() / 2, chunk.end());
    chunk.resize(chunk.size() / 2);
    chunks_.insert(chunks_.begin() + c + 1, std::move(right));
  }
  renumber(c + 1);
}

void InodeList::Erase(size_t i) {
  auto [c, o] = locate(i);
  auto& chunk = chunks_[c];
  chunk.erase(chunk.begin() + o);
  --size_;
  // No chunk may stay empty, because LowerBound reads each chunk's back().
  if (chunk.empty()) chunks_.erase(chunks_.begin() + c);
  renumber(c == 0 ? 0 : c);
}

void InodeList::PushBack(const Inode& in) { Insert(size_, in); }

InodeList InodeList::SplitOff(size_t i) {
  InodeList right;
  if (i >= size_) return right;
  auto [c, o] = locate(i);
  // A split inside a chunk moves its tail into the result's first chunk. A split at a chunk
  // boundary moves whole chunks only.
  if (o > 0) {
    right.chunks_.emplace_back(chunks_[c].begin() + o, chunks_[c].end());
    chunks_[c].resize(o);
    ++c;
  }
  for (size_t k = c; k < chunks_.size(); ++k) right.chunks_.push_back(std::move(chunks_[k]));
  chunks_.resize(c);
  right.size_ = size_ - i;
  size_ = i;
  right.renumber(0);
  renumber(0);
  return right;
}

void InodeList::Append(const InodeList& other) {
  size_t from = chunks_.size();
  for (const auto& chunk : other.chunks_) chunks_.push_back(chunk);
  size_ += other.size_;
  renumber(from);
}

void InodeList::Clear() {
  chunks_.clear();
  starts_.clear();
  size_ = 0;
}

}  // namespace kv::detail
