// A memory pool that keeps freed blocks for the next restoration.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>
#include <vector>

namespace quorvel::py {

// Keeps the memory of restorations (row tables, arenas) between calls, so
// that a host restoring result after result reuses memory that is already
// mapped instead of faulting fresh pages in each time. Per thread, since calls on
// several threads may run at once; bounded, so one huge result does not pin
// its memory for good.
class BlockCache : public std::pmr::memory_resource {
 public:
  ~BlockCache() override {
    for (const Block& b : free_) ::operator delete(b.data, std::align_val_t{b.align});
  }

 private:
  struct Block {
    void* data;
    size_t size;
    size_t align;
  };
  static constexpr size_t kKeepBytes = size_t{64} << 20;

  // The smallest kept block that fits; a block handed out larger than asked
  // is kept afterwards at the size asked.
  void* do_allocate(size_t bytes, size_t align) override {
    size_t best = free_.size();
    for (size_t i = 0; i < free_.size(); ++i) {
      const Block& b = free_[i];
      if (b.size >= bytes && b.align == align && (best == free_.size() || b.size < free_[best].size)) best = i;
    }
    if (best == free_.size()) return ::operator new(bytes, std::align_val_t{align});
    void* data = free_[best].data;
    kept_ -= free_[best].size;
    free_[best] = free_.back();
    free_.pop_back();
    return data;
  }
  void do_deallocate(void* p, size_t bytes, size_t align) override {
    if (kept_ + bytes > kKeepBytes) {
      ::operator delete(p, std::align_val_t{align});
      return;
    }
    free_.push_back(Block{p, bytes, align});
    kept_ += bytes;
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::vector<Block> free_;
  size_t kept_ = 0;
};

}  // namespace quorvel::py
