// The datagram queues of a QUIC connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarnvex::quic {

// A bounded FIFO of datagrams whose buffers come from, and go back to, a
// pool: once the queue has been as deep as it runs in steady state, queuing a
// datagram and taking it out allocate nothing. The pool holds no more buffers
// than the queue once held at the same time, and at most kPooledBuffers (about
// 400 KiB of full-size datagrams); a deeper burst frees what it grew beyond.
//
// A queue can be bounded by how long its datagrams wait rather than by their
// count alone: Stamp marks the time the datagrams then queued were first held
// back, and DropOlderThan drops, from the head, those held back since before
// a given time. Datagrams not yet stamped are never dropped that way.
class DatagramQueue {
 public:
  explicit DatagramQueue(std::size_t capacity) : ring_(capacity), stamps_(capacity) {}

  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  bool full() const { return count_ == ring_.size(); }
  std::span<const std::uint8_t> front() const { return ring_[head_]; }

  // Appends a copy of `data`; the caller makes room first.
  void Push(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t>& slot = ring_[(head_ + count_) % ring_.size()];
    if (!spare_.empty()) {
      slot = std::move(spare_.back());
      spare_.pop_back();
    }
    slot.assign(data.begin(), data.end());
    ++count_;
  }
  // Drops the first datagram, keeping its buffer for the next.
  void Pop() {
    std::vector<std::uint8_t>& slot = ring_[head_];
    if (spare_.size() < kPooledBuffers) {
      if (spare_.capacity() < kPooledBuffers) spare_.reserve(kPooledBuffers);
      spare_.push_back(std::move(slot));
    }
    slot = {};
    Advance();
  }
  // Stamps the datagrams not stamped yet with `now`.
  void Stamp(std::uint64_t now) {
    for (; stamped_ < count_; ++stamped_) stamps_[(head_ + stamped_) % ring_.size()] = now;
  }
  // Drops stamped datagrams from the head while the first was stamped before
  // `oldest`; how many went.
  std::size_t DropOlderThan(std::uint64_t oldest) {
    std::size_t dropped = 0;
    for (; stamped_ > 0 && stamps_[head_] < oldest; ++dropped) Pop();
    return dropped;
  }
  // Hands the first datagram's buffer over to the caller.
  std::vector<std::uint8_t> Take() {
    std::vector<std::uint8_t> out = std::move(ring_[head_]);
    ring_[head_] = {};
    Advance();
    return out;
  }

 private:
  void Advance() {
    head_ = (head_ + 1) % ring_.size();
    --count_;
    if (stamped_ > 0) --stamped_;
  }

  static constexpr std::size_t kPooledBuffers = 256;
  std::vector<std::vector<std::uint8_t>> ring_;
  std::vector<std::uint64_t> stamps_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t stamped_ = 0;  // the first stamped_ datagrams carry a stamp
};

}  // namespace tarnvex::quic
