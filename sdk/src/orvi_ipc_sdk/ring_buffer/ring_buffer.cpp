// Audio and video ring buffer: one writer per channel, lock-free readers that
// copy what they take.
//
// Publication. Every slot of the node array is a small sequence lock keyed by
// its sequence number: the writer zeroes it, writes the description and the
// bytes, then stores the new number with release. The channel counts the pool
// bytes it has claimed in a 64-bit total (a frame that would run past the end
// of the pool starts again at 0, and the skipped tail counts too, so a byte's
// running position modulo the pool size is its offset). A reader copies a
// frame and then checks that the slot still carries
// the number it read and that the writer has not claimed the bytes of the next
// lap over the frame's position; only then does it keep the copy.
// Frame bytes and slot fields move as atomics (release stores, acquire loads,
// a word at a time), so the racing reads the check throws away are defined
// behaviour, and no fence is needed.
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer_debug.h"

namespace {

// Frame kinds: 0 a P-frame, 1 an I-frame, 3 audio.
constexpr uint32_t kFrameI = 1;
// Used as the target frame type when orvi_ipc_ring_buffer_anchor_user needs an audio frame newer
// than the reader's position.
constexpr uint32_t kFrameAudio = 3;

// Reader states: fresh (no position, the next read picks a starting frame), following (reading
// frame after frame), and anchored (a position set from outside whose frame the next read copies).
constexpr uint32_t kUserFresh = 0;
constexpr uint32_t kUserFollowing = 1;
constexpr uint32_t kUserAnchored = 4;

// Bounds the waits of StartVideoReader, SkipToIFrame and
// orvi_ipc_ring_buffer_get_next_target_frame; orvi_ipc_ring_buffer_set_wait_limit_ms changes it.
constexpr uint32_t kDefaultWaitLimitMs = 5000;
// A frame this far from the SDK clock is not taken by the backward searches.
constexpr int64_t kTooOldSeconds = 10000;

// A slot's fields are valid only while seqNo is non-zero and unchanged across a read. The writer
// zeroes it first and stores the new number last, and NextSeq never yields 0.
struct RingSlot {
  std::atomic<uint32_t> seqNo{0};  // 0 while unwritten or being rewritten
  std::atomic<uint32_t> type{0};
  std::atomic<uint32_t> size{0};
  std::atomic<uint32_t> globalSeqNo{0};
  std::atomic<uint32_t> hasData{0};
  std::atomic<uint64_t> pts{0};
  std::atomic<uint64_t> timestamp{0};
  // The offset in the pool is poolPos % poolSize. The 64-bit position lets BytesReused compare it
  // against the writer's claim total.
  std::atomic<uint64_t> poolPos{0};  // running position of the first byte
};

// What a reader saw of a slot, consistent with one sequence number.
struct SlotView {
  uint32_t index;
  uint32_t seqNo;
  uint32_t type;
  uint32_t size;
  uint32_t globalSeqNo;
  bool hasData;
  uint64_t pts;
  uint64_t timestamp;
  uint64_t poolPos;
};

// A reader's place on one channel. Position and status are atomics because
// session teardown may clear them from another thread; the copy belongs to
// the reader thread alone.
struct RingBufferUser {
  std::atomic<uint32_t> nodeIndex{0};
  std::atomic<uint32_t> seqNo{0};
  std::atomic<uint32_t> status{0};
  // Only ever cleared, never read here.
  std::atomic<uint32_t> reserved{0};
  // Reader-owned copy buffer. node.data points into it, so a returned node stays valid until the
  // same user's next read on this channel.
  uint8_t* copy = nullptr;
  uint32_t copyCapacity = 0;
  bool copyValid = false;
  RingBufferNode node{};
};

struct RingBufferChannel {
  std::atomic<uint32_t> status{0};
  RingSlot* nodes = nullptr;
  uint32_t nodeCount = 0;
  uint32_t fps = 0;
  uint32_t bitrate = 0;
  // Slot of the newest published frame. It is stored after that slot's seqNo, so a reader that
  // follows it finds a published slot.
  std::atomic<uint32_t> headIndex{0};
  std::atomic<uint32_t> lastIFrameIndex{0};
  // Sequence number of the last appended frame. 0 means nothing has been appended, and readers and
  // searches refuse such a channel.
  std::atomic<uint32_t> seqNo{0};
  uint32_t maxSeconds = 0;
  std::atomic<uint32_t> maxFrameSize{0};
  uint8_t* pool = nullptr;
  uint32_t poolSize = 0;
  // tailOffset is where the next frame's bytes start in the pool. poolWritten counts all claimed
  // bytes, including tails skipped at a wrap.
  std::atomic<uint32_t> tailOffset{0};
  std::atomic<uint64_t> poolWritten{0};
  RingBufferRequestIFrame requestIFrame = nullptr;
  RingBufferUser users[RING_BUFFER_USER_MAX];
};

// One counter across all channels, so frames of different channels can be ordered against each
// other for audio/video sync.
RingBufferChannel g_channels[RING_BUFFER_CHANNEL_MAX];
std::atomic<uint32_t> g_globalSeqNo{0};
// Set by a video anchor and consumed (reset to 0) by orvi_ipc_ring_buffer_sync_audio_channel.
std::atomic<uint32_t> g_userSyncSeq[RING_BUFFER_USER_MAX];
// A non-zero flag makes every wait of that user end at its next check. It stays set until cleared.
std::atomic<int> g_userStop[RING_BUFFER_USER_MAX];
std::atomic<uint32_t> g_waitLimitMs{kDefaultWaitLimitMs};
std::atomic<RingBufferCopyHook> g_copyHook{nullptr};

// Skips 0, which marks an unwritten slot: 0xFFFFFFFF is followed by 1.
uint32_t NextSeq(uint32_t seq) { return seq + 1 == 0 ? 1 : seq + 1; }
// Comparison that survives wrap-around: a = 1 and b = 0xFFFFFFFF give a difference of 2, so 1
// counts as after.
bool SeqAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

bool ValidUser(int user) {
  if (user < 0 || user >= RING_BUFFER_USER_MAX) {
    PR_ERR("user index invalid %d", user);
    return false;
  }
  return true;
}

bool ValidChannel(int channel, int first, int last) {
  if (channel < first || channel > last) {
    PR_ERR("Wrong buffer ring index channel:%d", channel);
    return false;
  }
  return true;
}

bool Inited(const RingBufferChannel& c) { return c.status.load(std::memory_order_acquire) == 1; }

// Both neighbours wrap around the slot array, so searches can walk back past index 0.
uint32_t PrevIndex(const RingBufferChannel& c, uint32_t index) { return index == 0 ? c.nodeCount - 1 : index - 1; }
uint32_t NextIndex(const RingBufferChannel& c, uint32_t index) { return index + 1 >= c.nodeCount ? 0 : index + 1; }

// Byte copies into and out of the pool as release stores and acquire loads, a
// word at a time where the pool side is aligned.
void PoolStore(uint8_t* dst, const uint8_t* src, size_t n) {
  // Byte stores until dst reaches 8-byte alignment, then whole words, then the remaining bytes.
  // Starting at address offset 5 with n = 20, that is 3 bytes, 2 words and 1 byte.
  while (n > 0 && (reinterpret_cast<uintptr_t>(dst) & 7) != 0) {
    __atomic_store_n(dst++, *src++, __ATOMIC_RELEASE);
    --n;
  }
  for (; n >= 8; n -= 8, dst += 8, src += 8) {
    uint64_t word;
    memcpy(&word, src, 8);
    __atomic_store_n(reinterpret_cast<uint64_t*>(dst), word, __ATOMIC_RELEASE);
  }
  while (n-- > 0) __atomic_store_n(dst++, *src++, __ATOMIC_RELEASE);
}

// The same three phases as PoolStore, but aligned on the pool-side source.
void PoolLoad(uint8_t* dst, const uint8_t* src, size_t n) {
  while (n > 0 && (reinterpret_cast<uintptr_t>(src) & 7) != 0) {
    *dst++ = __atomic_load_n(src++, __ATOMIC_ACQUIRE);
    --n;
  }
  for (; n >= 8; n -= 8, dst += 8, src += 8) {
    uint64_t word = __atomic_load_n(reinterpret_cast<const uint64_t*>(src), __ATOMIC_ACQUIRE);
    memcpy(dst, &word, 8);
  }
  while (n-- > 0) *dst++ = __atomic_load_n(src++, __ATOMIC_ACQUIRE);
}

// A frame's bytes are intact while the writer has claimed nothing of the next
// lap over its first byte.
bool BytesReused(const RingBufferChannel& c, uint64_t pos) {
  // Overwriting any byte of a frame at running position pos starts at pos + poolSize or later. For
  // example, with poolSize 1000 and pos 2500, the frame counts as reused once poolWritten exceeds
  // 3500.
  return c.poolWritten.load(std::memory_order_relaxed) > pos + c.poolSize;
}

// A consistent description of a written slot; false while unwritten or being
// rewritten.
bool ReadSlot(const RingBufferChannel& c, uint32_t index, SlotView* v) {
  const RingSlot& s = c.nodes[index];
  // A zero sequence number means the slot is unwritten or being rewritten. The fields are read
  // only after this acquire load.
  uint32_t seq = s.seqNo.load(std::memory_order_acquire);
  if (seq == 0) return false;
  v->index = index;
  v->seqNo = seq;
  v->type = s.type.load(std::memory_order_acquire);
  v->size = s.size.load(std::memory_order_acquire);
  v->globalSeqNo = s.globalSeqNo.load(std::memory_order_acquire);
  v->hasData = s.hasData.load(std::memory_order_acquire) != 0;
  v->pts = s.pts.load(std::memory_order_acquire);
  v->timestamp = s.timestamp.load(std::memory_order_acquire);
  v->poolPos = s.poolPos.load(std::memory_order_acquire);
  // A number that changed between the first load and this one means the writer began a rewrite
  // during the reads, so the view is discarded.
  return s.seqNo.load(std::memory_order_relaxed) == seq;
}

// A slot the backward searches may use: written, and its bytes not reused.
bool ReadLiveSlot(const RingBufferChannel& c, uint32_t index, SlotView* v) {
  return ReadSlot(c, index, v) && !BytesReused(c, v->poolPos);
}

void FillNode(RingBufferNode* node, const SlotView& v, uint8_t* data) {
  // The node is zeroed first, so fields not taken from the view read as 0.
  memset(node, 0, sizeof(*node));
  node->index = v.index;
  node->type = v.type;
  node->data = data;
  node->size = v.size;
  node->pts = v.pts;
  node->timestamp = v.timestamp;
  node->seqNo = v.seqNo;
  node->globalSeqNo = v.globalSeqNo;
}

// Copies the slot carrying seq_no into the reader's buffer. False when the
// slot no longer carries it or its bytes were reused before the copy ended.
bool CopyFrame(RingBufferChannel& c, RingBufferUser& u, uint32_t index, uint32_t seq_no) {
  SlotView v;
  // The slot must still carry the exact sequence number the caller expects, and it must have data.
  if (!ReadSlot(c, index, &v) || v.seqNo != seq_no || !v.hasData) return false;
  // The buffer grows to the larger of the frame size and maxFrameSize, so most readers allocate
  // once. A zero capacity asks Malloc for 1 byte, and on failure the old buffer is kept.
  if (v.size > u.copyCapacity || u.copy == nullptr) {
    uint32_t capacity = v.size > c.maxFrameSize.load() ? v.size : c.maxFrameSize.load();
    uint8_t* copy = static_cast<uint8_t*>(Malloc(capacity ? capacity : 1));
    if (copy == nullptr) {
      PR_ERR("Fail to alloc mem for reader copy %u", capacity);
      return false;
    }
    Free(u.copy);
    u.copy = copy;
    u.copyCapacity = capacity;
    u.copyValid = false;
  }
  // A frame never straddles the end of the pool, because the writer restarts at offset 0 when one
  // would reach the end, so one contiguous load suffices.
  PoolLoad(u.copy, c.pool + v.poolPos % c.poolSize, v.size);
  // A registered hook runs between the copy and the check below. The channel number comes from the
  // channel's position in g_channels.
  if (RingBufferCopyHook hook = g_copyHook.load(std::memory_order_acquire)) {
    hook(static_cast<int>(&c - g_channels), index);
  }
  // The check after the copy: a rewritten slot or bytes claimed by the next lap make the copy
  // worthless, and the stale node is marked invalid.
  if (c.nodes[index].seqNo.load(std::memory_order_relaxed) != seq_no || BytesReused(c, v.poolPos)) {
    u.copyValid = false;
    return false;
  }
  FillNode(&u.node, v, u.copy);
  u.copyValid = true;
  return true;
}

// Three separate relaxed stores, so another thread may briefly see a mix of old and new values.
void PlaceUser(RingBufferUser& u, uint32_t index, uint32_t seq_no, uint32_t status) {
  u.nodeIndex.store(index, std::memory_order_relaxed);
  u.seqNo.store(seq_no, std::memory_order_relaxed);
  u.status.store(status, std::memory_order_relaxed);
}

// The head slot as it is now; false when the channel has nothing readable.
bool ReadHead(const RingBufferChannel& c, SlotView* v) {
  // headIndex is read again on each attempt. If the head slot's number is zero, as after
  // orvi_ipc_ring_buffer_clean_user_state_and_buffer, the result is false after four tries.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (ReadSlot(c, c.headIndex.load(std::memory_order_acquire), v)) return true;
  }
  return false;
}

// Too far behind: the writer may reuse the reader's frame with its next frame,
// or the reader lags more than the buffer minus half a second.
bool IsDelayedTooMuch(const RingBufferChannel& c, const RingBufferUser& u) {
  SlotView head;
  if (!ReadHead(c, &head)) return false;
  const uint32_t user_seq = u.seqNo.load(std::memory_order_relaxed);
  // Unsigned subtraction keeps the lag right across sequence wrap-around.
  const uint32_t lag = head.seqNo - user_seq;
  // A reader that has the newest frame waits for the next one: moving it
  // "forward" would hand it the same frame again.
  if (lag == 0) return false;
  // With maxSeconds 10 and fps 15 the limit is 150 - 7 = 143 frames behind the head.
  const uint32_t limit = c.maxSeconds * c.fps - c.fps / 2;
  if (lag > limit) {
    PR_DEBUG("delay too much(seqNo:%d->%d)", user_seq, head.seqNo);
    return true;
  }
  SlotView mine;
  // The reader's own frame is gone or overwritten, which also counts as too far behind.
  if (!ReadSlot(c, u.nodeIndex.load(std::memory_order_relaxed), &mine) || mine.seqNo != user_seq ||
      BytesReused(c, mine.poolPos)) {
    PR_DEBUG("delay too much(seqNo:%d->%d)", user_seq, head.seqNo);
    return true;
  }
  // writer_end is the offset just past the head frame, where the next frame would start. For
  // example, with poolSize 1000, max_frame 300, writer_end 800 and user_data 100, the next frame
  // may wrap to 0 and cover the reader's data, so the result is true.
  const uint64_t writer_end = head.poolPos % c.poolSize + head.size;
  const uint64_t user_data = mine.poolPos % c.poolSize;
  const uint64_t max_frame = c.maxFrameSize.load(std::memory_order_relaxed);
  if (writer_end > user_data) {
    // The next frame may wrap to the start of the pool.
    if (c.poolSize < writer_end + max_frame && user_data < max_frame) {
      PR_DEBUG("delay too much:%d %d %d %d", static_cast<int>(writer_end), static_cast<int>(user_data),
               static_cast<int>(max_frame), static_cast<int>(c.poolSize));
      return true;
    }
  } else if (user_data - writer_end < max_frame) {
    PR_DEBUG("delay too much:%d-%d<%d", static_cast<int>(user_data), static_cast<int>(writer_end),
             static_cast<int>(max_frame));
    return true;
  }
  return false;
}

// Steps the reader one slot forward; false when it has everything. The new
// index is returned with the sequence number that slot should carry.
bool GetNextNode(RingBufferChannel& c, RingBufferUser& u, uint32_t* index, uint32_t* expected) {
  SlotView head;
  if (!ReadHead(c, &head)) return false;
  const uint32_t user_seq = u.seqNo.load(std::memory_order_relaxed);
  // Caught up: nothing newer than the reader's frame.
  if (head.seqNo == user_seq) return false;
  uint32_t next = NextIndex(c, u.nodeIndex.load(std::memory_order_relaxed));
  // Only the index moves here. The reader's sequence number is updated by Taken after a successful
  // copy, and the index stays moved even when that copy fails.
  u.nodeIndex.store(next, std::memory_order_relaxed);
  *index = next;
  *expected = NextSeq(user_seq);
  return true;
}

// A wait of a reader may go on: not stopped, not past its deadline.
bool MayWait(int user, uint64_t deadline_ms) {
  // The stop flag is checked before the clock, so a stopped user never waits.
  if (g_userStop[user].load(std::memory_order_relaxed) != 0) return false;
  return uni_get_mono_ms() < deadline_ms;
}

uint64_t Deadline() { return uni_get_mono_ms() + g_waitLimitMs.load(std::memory_order_relaxed); }

RingBufferNode* Taken(RingBufferUser& u, uint32_t status) {
  // The user's position becomes the frame just copied, with the given status.
  PlaceUser(u, u.node.index, u.node.seqNo, status);
  return &u.node;
}

// A reader too far behind moves to the newest I-frame it can still read
// safely, waiting for a fresh one when the newest is about to be reused.
RingBufferNode* SkipToIFrame(RingBufferChannel& c, int channel, int user) {
  RingBufferUser& u = c.users[user];
  // Only an I-frame newer than the frame the reader had is accepted. The reader is placed there
  // before the delay check, so IsDelayedTooMuch judges the new position. The loop polls every 5 ms
  // until the deadline or a stop.
  const uint32_t had = u.seqNo.load(std::memory_order_relaxed);
  const uint64_t deadline = Deadline();
  for (;;) {
    uint32_t index = c.lastIFrameIndex.load(std::memory_order_acquire);
    SlotView v;
    if (ReadLiveSlot(c, index, &v) && v.type == kFrameI && SeqAfter(v.seqNo, had)) {
      PlaceUser(u, index, v.seqNo, kUserFollowing);
      if (!IsDelayedTooMuch(c, u) && CopyFrame(c, u, index, v.seqNo)) {
        PR_DEBUG("user %d skip to latest I frame, node %d seqNo %d channel %d", user, index, v.seqNo, channel);
        return Taken(u, kUserFollowing);
      }
    }
    if (!MayWait(user, deadline)) break;
    uni_sleep_ms(5);
  }
  PR_WARN("user %d found no I frame in channel %d", user, channel);
  // On failure the reader returns to fresh at index 0 and keeps its sequence number, so its next
  // video read starts over through StartVideoReader.
  PlaceUser(u, 0, u.seqNo.load(std::memory_order_relaxed), kUserFresh);
  u.copyValid = false;
  return nullptr;
}

RingBufferNode* SkipToHead(RingBufferChannel& c, int channel, int user) {
  RingBufferUser& u = c.users[user];
  const uint32_t had = u.seqNo.load(std::memory_order_relaxed);
  // A fresh reader accepts the head whatever its number. A following one accepts only a head newer
  // than its last frame, so it is never handed the same frame again.
  const bool fresh = u.status.load(std::memory_order_relaxed) == kUserFresh;
  // Up to eight copy attempts with no sleep; a head replaced between attempts is simply read
  // again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    SlotView head;
    if (!ReadHead(c, &head) || (!fresh && !SeqAfter(head.seqNo, had))) break;
    if (CopyFrame(c, u, head.index, head.seqNo)) {
      PR_DEBUG("user %d skip to latest audio frame, node %d seqNo %d channel %d", user, head.index, head.seqNo,
               channel);
      return Taken(u, kUserFollowing);
    }
  }
  return nullptr;
}

// Newest I-frame among the last `depth` slots from the head, not reused.
bool NewestIFrame(const RingBufferChannel& c, uint32_t depth, SlotView* out) {
  // Walks back from the head over at most depth + 1 slots, bounded by nodeCount. The walk stops at
  // the first slot that is unwritten or reused. With fps 15 the depth is 45, so up to 46 slots.
  uint32_t index = c.headIndex.load(std::memory_order_acquire);
  for (uint32_t n = 0; n <= depth && n < c.nodeCount; ++n, index = PrevIndex(c, index)) {
    SlotView v;
    if (!ReadLiveSlot(c, index, &v)) return false;
    if (v.type == kFrameI) {
      *out = v;
      return true;
    }
  }
  return false;
}

// A fresh video reader: the newest I-frame, else (after asking the encoder
// for one) the first I-frame that arrives within the wait limit.
RingBufferNode* StartVideoReader(RingBufferChannel& c, int channel, int user) {
  RingBufferUser& u = c.users[user];
  SlotView v;
  // A copy fails only when the writer laps the pool meanwhile: try again on
  // the then newest I-frame, a few times.
  for (int attempt = 0; attempt < 8 && NewestIFrame(c, 3 * c.fps, &v); ++attempt) {
    // A failed copy means the writer lapped the pool meanwhile; the loop condition looks up the
    // then newest I-frame again, for at most eight attempts.
    if (CopyFrame(c, u, v.index, v.seqNo)) {
      PR_DEBUG("user %d get latest I frame success, node %d seqNo %d channel %d", user, v.index, v.seqNo, channel);
      return Taken(u, kUserFollowing);
    }
  }
  // Only I-frames appended from now on count.
  SlotView head;
  // The head's number at this moment, or the channel's counter when the head is unreadable, is the
  // floor: only I-frames numbered after it qualify.
  const uint32_t start_seq = ReadHead(c, &head) ? head.seqNo : c.seqNo.load(std::memory_order_acquire);
  if (c.requestIFrame != nullptr) {
    PR_DEBUG("user %d request I frame from channel %d to speed up", user, channel);
    // The request callback is optional and is called once per start, before the wait begins.
    c.requestIFrame(channel);
  }
  const uint64_t deadline = Deadline();
  while (MayWait(user, deadline)) {
    // The sleep comes before each check. A wait limit of 0 means the loop body never runs.
    uni_sleep_ms(10);
    uint32_t index = c.lastIFrameIndex.load(std::memory_order_acquire);
    if (ReadLiveSlot(c, index, &v) && v.type == kFrameI && SeqAfter(v.seqNo, start_seq) &&
        CopyFrame(c, u, index, v.seqNo)) {
      PR_DEBUG("user %d get latest I frame success, node %d seqNo %d channel %d", user, v.index, v.seqNo, channel);
      return Taken(u, kUserFollowing);
    }
  }
  PR_WARN("user %d found no I frame in channel %d", user, channel);
  return nullptr;
}

// Checks shared by the readers; the channel when a read may go on.
RingBufferChannel* ReadableChannel(int channel, int user, bool video) {
  // Video reads are allowed on channels 0 up to RING_BUFFER_VIDEO_CHANNEL_MAX - 1, audio reads on
  // RING_BUFFER_AUDIO_CHANNEL_FIRST up to the last channel.
  if (!(video ? ValidChannel(channel, 0, RING_BUFFER_VIDEO_CHANNEL_MAX - 1)
              : ValidChannel(channel, RING_BUFFER_AUDIO_CHANNEL_FIRST, RING_BUFFER_CHANNEL_MAX - 1)) ||
      !ValidUser(user)) {
    return nullptr;
  }
  RingBufferChannel& c = g_channels[channel];
  if (!Inited(c)) {
    PR_ERR("RingBuffer Channel:%d Not Inited", channel);
    // The 100 ms sleeps on an uninitialised or empty channel keep a caller that reads in a loop
    // from spinning.
    uni_sleep_ms(100);
    return nullptr;
  }
  if (c.seqNo.load(std::memory_order_acquire) == 0) {
    if (video) {
      PR_ERR("No video data inside ring buffer. GET starts before PUT? channel %d", channel);
    } else {
      PR_ERR("No audio data inside channel %d for user %d. GET starts before PUT?", channel, user);
    }
    uni_sleep_ms(100);
    return nullptr;
  }
  return &c;
}

// A following or anchored reader: the anchored frame, the same frame again on
// retry, or the next one.
RingBufferNode* FollowingRead(RingBufferChannel& c, int channel, int user, int retry, bool video) {
  RingBufferUser& u = c.users[user];
  const uint32_t status = u.status.load(std::memory_order_relaxed);
  // The delay check comes first for every state, anchored included. A reader that is too far
  // behind jumps: video to an I-frame, audio to the head.
  if (IsDelayedTooMuch(c, u)) return video ? SkipToIFrame(c, channel, user) : SkipToHead(c, channel, user);
  const uint32_t user_seq = u.seqNo.load(std::memory_order_relaxed);
  if (status == kUserAnchored) {
    // The anchored frame is delivered once. The status is switched back to following before the
    // copy, so a failed copy is not retried from the anchor.
    u.status.store(kUserFollowing, std::memory_order_relaxed);
    if (CopyFrame(c, u, u.nodeIndex.load(std::memory_order_relaxed), user_seq)) return Taken(u, kUserFollowing);
    return video ? SkipToIFrame(c, channel, user) : SkipToHead(c, channel, user);
  }
  if (retry) {
    // A retry returns the copy already held, without touching the pool, when it still belongs to
    // the reader's current frame; otherwise the same slot is copied again.
    if (u.copyValid && u.node.seqNo == user_seq) return &u.node;
    if (CopyFrame(c, u, u.nodeIndex.load(std::memory_order_relaxed), user_seq)) return Taken(u, kUserFollowing);
    return video ? SkipToIFrame(c, channel, user) : SkipToHead(c, channel, user);
  }
  uint32_t index;
  uint32_t expected;
  // Returns null at once when the reader already has the newest frame; there is no wait here.
  if (!GetNextNode(c, u, &index, &expected)) return nullptr;
  if (CopyFrame(c, u, index, expected)) return Taken(u, kUserFollowing);
  // The next frame failed to copy because it was already overwritten, so the reader skips ahead.
  return video ? SkipToIFrame(c, channel, user) : SkipToHead(c, channel, user);
}

int BackwardLimit(const RingBufferChannel& c) {
  // With fps 15 and maxSeconds 10 the limit is 15 × 9 - 10 = 125. With maxSeconds 1 it is -10, and
  // every frames_back is refused.
  return static_cast<int>(c.fps * (c.maxSeconds - 1)) - 10;
}

bool TooOld(uint64_t timestamp_ms) {
  // The timestamp in milliseconds is cut to seconds and compared with the POSIX clock. A
  // difference of more than 10000 seconds either way counts as too old.
  const int64_t diff = static_cast<int64_t>(timestamp_ms / 1000) - static_cast<int64_t>(uni_get_posix_time());
  return diff > kTooOldSeconds || diff < -kTooOldSeconds;
}

// Per thread: the description a search hands back.
thread_local RingBufferNode t_found;

// t_found is per thread, so each search overwrites only the calling thread's previous result. Its
// data pointer is always null.
RingBufferNode* Found(const SlotView& v) {
  FillNode(&t_found, v, nullptr);
  return &t_found;
}

RingBufferChannel* SearchableChannel(int channel, bool video) {
  if (!(video ? ValidChannel(channel, 0, RING_BUFFER_VIDEO_CHANNEL_MAX - 1)
              : ValidChannel(channel, RING_BUFFER_AUDIO_CHANNEL_FIRST, RING_BUFFER_CHANNEL_MAX - 1))) {
    return nullptr;
  }
  RingBufferChannel& c = g_channels[channel];
  // Unlike ReadableChannel, this does not sleep on an uninitialised or empty channel.
  if (!Inited(c)) {
    PR_ERR("RingBuffer Channel:%d Not Inited", channel);
    return nullptr;
  }
  if (c.seqNo.load(std::memory_order_acquire) == 0) {
    if (video) {
      PR_ERR("No video data inside ring buffer. GET starts before PUT? channel %d", channel);
    } else {
      PR_ERR("No audio data inside channel %d. GET starts before PUT?", channel);
    }
    return nullptr;
  }
  return &c;
}

void ReleaseChannel(RingBufferChannel& c) {
  // Status goes to 0 before anything is freed. Every user of the channel returns to fresh and
  // loses its copy buffer.
  c.status.store(0);
  Free(c.pool);
  c.pool = nullptr;
  delete[] c.nodes;
  c.nodes = nullptr;
  c.nodeCount = c.fps = c.bitrate = c.maxSeconds = c.poolSize = 0;
  c.headIndex.store(0);
  c.lastIFrameIndex.store(0);
  c.seqNo.store(0);
  c.maxFrameSize.store(0);
  c.tailOffset.store(0);
  c.poolWritten.store(0);
  c.requestIFrame = nullptr;
  for (RingBufferUser& u : c.users) {
    PlaceUser(u, 0, 0, kUserFresh);
    u.reserved.store(0);
    Free(u.copy);
    u.copy = nullptr;
    u.copyCapacity = 0;
    u.copyValid = false;
    memset(&u.node, 0, sizeof(u.node));
  }
}

// A reader positioned on the frame a backward search found, and its copy.
RingBufferNode* PreFrame(int channel, int user, int frames_back, bool video) {
  if (!ValidUser(user)) return nullptr;
  // The channel number is validated inside the find functions, so g_channels is indexed only after
  // one of them found a frame.
  RingBufferNode* found = video ? orvi_ipc_ring_buffer_find_pre_video_by_frame(channel, frames_back)
                                : orvi_ipc_ring_buffer_find_pre_audio_by_frame(channel, frames_back);
  if (found != nullptr) {
    RingBufferUser& u = g_channels[channel].users[user];
    // The found frame is copied into the user's buffer, and the user follows on from there.
    if (CopyFrame(g_channels[channel], u, found->index, found->seqNo)) return Taken(u, kUserFollowing);
  }
  PR_ERR(video ? "anchor pre recode video frame fail" : "anchor pre recode audio frame fail");
  return nullptr;
}

}  // namespace

int orvi_ipc_ring_buffer_p2p_user(int client) {
  // Client 2 maps to user RING_BUFFER_USER_P2P_FIRST + 2; out-of-range clients give -2.
  if (client < 0 || client >= RING_BUFFER_P2P_CLIENT_MAX) return -2;
  return RING_BUFFER_USER_P2P_FIRST + client;
}

int orvi_ipc_ring_buffer_webrtc_user(int slot) {
  if (slot < 0 || slot >= RING_BUFFER_WEBRTC_SLOT_MAX) return -2;
  return RING_BUFFER_USER_WEBRTC_FIRST + slot;
}

int orvi_ipc_ring_buffer_init(int channel, uint32_t bitrate, uint32_t fps, uint32_t max_seconds,
                              RingBufferRequestIFrame request_iframe) {
  if (channel < 0 || channel >= RING_BUFFER_CHANNEL_MAX) {
    PR_ERR("Wrong buffer ring index channel:%d", channel);
    return -2;
  }
  if (bitrate == 0 || bitrate > RING_BUFFER_MAX_BITRATE) {
    PR_ERR("bitrate invalid for channel %d [%u]", channel, bitrate);
    return -2;
  }
  if (fps == 0) {
    PR_ERR("fps 0 invalid for channel %d", channel);
    return -2;
  }
  RingBufferChannel& c = g_channels[channel];
  if (Inited(c)) {
    PR_ERR("RingBuffer Channel:%d Already Inited", channel);
    return -1;
  }
  PR_INFO("Init Ring Buffer. channel:%d bitrate:%u fps:%u", channel, bitrate, fps);
  // Leftovers of an earlier failed init are freed before the new setup.
  ReleaseChannel(c);
  // 0 selects the maximum. A larger value is refused with -2, after the channel has already been
  // released.
  if (max_seconds == 0) max_seconds = RING_BUFFER_MAX_SECONDS;
  if (max_seconds > RING_BUFFER_MAX_SECONDS) {
    PR_ERR("max 10 seconds buffer for real-time consideration");
    return -2;
  }
  c.maxSeconds = max_seconds;
  c.bitrate = bitrate;
  // With bitrate 1024 the largest frame is 1024 × 3 / 2 × 128 = 196608 bytes, and with 10 seconds
  // the pool is 1024 × 128 × 10 = 1310720 bytes.
  c.maxFrameSize.store(bitrate * 3 / 2 * 128);
  const uint32_t pool_size = bitrate * 128 * max_seconds;
  c.pool = static_cast<uint8_t*>(Malloc(pool_size));
  if (c.pool == nullptr) {
    PR_ERR("Fail to alloc mem for buffer ring channel:%d size %d", channel, static_cast<int>(pool_size));
    return -3;
  }
  memset(c.pool, 0, pool_size);
  PR_INFO("Ring buffer malloc %d bytes for channel %d, max frame size %d", static_cast<int>(pool_size), channel,
          static_cast<int>(c.maxFrameSize.load()));
  c.fps = fps;
  c.poolSize = pool_size;
  // One slot per frame over the buffer time; 10 seconds at fps 15 gives 150 slots.
  c.nodeCount = max_seconds * fps;
  c.nodes = new (std::nothrow) RingSlot[c.nodeCount];
  if (c.nodes == nullptr) {
    PR_ERR("Fail to alloc mem for buffer ring channel:%d nodes %d", channel, static_cast<int>(c.nodeCount));
    Free(c.pool);
    c.pool = nullptr;
    return -3;
  }
  c.requestIFrame = request_iframe;
  // The release store comes last, so a thread that sees status 1 also sees the pool, the slots and
  // the sizes.
  c.status.store(1, std::memory_order_release);
  PR_INFO("Init Ring Buffer success: channel:%d size:%u nodes:%u", channel, pool_size, c.nodeCount);
  return 0;
}

int orvi_ipc_ring_buffer_append_data_with_timestamp(int channel, const uint8_t* data, uint32_t size,
                                                     uint32_t type, uint64_t pts, uint64_t timestamp) {
  if (channel < 0 || channel >= RING_BUFFER_CHANNEL_MAX) {
    PR_ERR("Wrong buffer ring index channel:%d", channel);
    return -2;
  }
  RingBufferChannel& c = g_channels[channel];
  if (!Inited(c)) {
    PR_ERR("RingBuffer Channel:%d Not Inited", channel);
    return -1;
  }
  const uint32_t max_frame = c.maxFrameSize.load(std::memory_order_relaxed);
  // A frame larger than maxFrameSize is refused with -2.
  if (size > max_frame) {
    PR_ERR("data over size:%d>%d", static_cast<int>(size), static_cast<int>(max_frame));
    return -2;
  }
  if (data == nullptr && size > 0) {
    PR_ERR("input param error");
    return -2;
  }
  const uint32_t head = c.headIndex.load(std::memory_order_relaxed);
  const uint32_t target = NextIndex(c, head);
  RingSlot& slot = c.nodes[target];

  // OccupySpaceFromPool
  if (size > c.poolSize) {
    // A frame larger than the pool is refused with -1. The target slot's hasData is cleared, but
    // its number and the head stay as they were.
    PR_ERR("Fail to get %u size from pool(%u) channel:%d", size, c.poolSize, channel);
    slot.hasData.store(0, std::memory_order_relaxed);
    PR_ERR("cannot get data write pos");
    return -1;
  }
  uint32_t tail = c.tailOffset.load(std::memory_order_relaxed);
  uint64_t pos = c.poolWritten.load(std::memory_order_relaxed);
  // A frame that would reach or pass the end restarts at offset 0, and the skipped tail is added
  // to the running position. For example, with poolSize 1000, tail 900 and size 150, pos grows by
  // 100, the offset is 0 and tailOffset becomes 150.
  if (tail + size >= c.poolSize) {
    PR_DEBUG("reach end,restart.channel:%d tailOffset:%u dataSize:%u", channel, tail, size);
    pos += c.poolSize - tail;
    tail = 0;
  }
  const uint32_t offset = tail;
  c.tailOffset.store(tail + size, std::memory_order_relaxed);
  // Claim the bytes and take the slot before touching either. Everything
  // after is stored with release: a reader that loads (with acquire) any of
  // the new values also sees the claim and the cleared slot, and throws its
  // copy away.
  c.poolWritten.store(pos + size, std::memory_order_relaxed);
  slot.seqNo.store(0, std::memory_order_relaxed);

  // The first frame after init gets 1, and 0 is never produced.
  const uint32_t seq = NextSeq(c.seqNo.load(std::memory_order_relaxed));
  slot.type.store(type, std::memory_order_release);
  slot.size.store(size, std::memory_order_release);
  slot.pts.store(pts, std::memory_order_release);
  slot.timestamp.store(timestamp, std::memory_order_release);
  // fetch_add plus 1 makes the first global number 1, which
  // orvi_ipc_ring_buffer_sync_audio_channel relies on, since 0 there means no sync point.
  slot.globalSeqNo.store(g_globalSeqNo.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
  slot.poolPos.store(pos, std::memory_order_release);
  slot.hasData.store(1, std::memory_order_release);
  if (size > 0) PoolStore(c.pool + offset, data, size);
  // The slot's number is published only after all its fields and bytes are stored.
  slot.seqNo.store(seq, std::memory_order_release);

  // The channel counter, the last I-frame and the head are updated after the slot is published,
  // with the head last.
  c.seqNo.store(seq, std::memory_order_release);
  if (type == kFrameI) c.lastIFrameIndex.store(target, std::memory_order_release);
  c.headIndex.store(target, std::memory_order_release);
  return 0;
}

int orvi_ipc_ring_buffer_append_data(int channel, const uint8_t* data, uint32_t size, uint32_t type, uint64_t pts) {
  // The timestamp comes from the POSIX clock in milliseconds.
  return orvi_ipc_ring_buffer_append_data_with_timestamp(channel, data, size, type, pts, uni_get_posix_time_ms());
}

RingBufferNode* orvi_ipc_ring_buffer_get_video_frame(int channel, int user, int retry) {
  RingBufferChannel* c = ReadableChannel(channel, user, true);
  if (c == nullptr) return nullptr;
  // A fresh video reader starts at an I-frame; a fresh audio reader starts at the head.
  if (c->users[user].status.load(std::memory_order_relaxed) == kUserFresh) {
    return StartVideoReader(*c, channel, user);
  }
  return FollowingRead(*c, channel, user, retry, true);
}

RingBufferNode* orvi_ipc_ring_buffer_get_audio_frame(int channel, int user, int retry) {
  RingBufferChannel* c = ReadableChannel(channel, user, false);
  if (c == nullptr) return nullptr;
  if (c->users[user].status.load(std::memory_order_relaxed) == kUserFresh) return SkipToHead(*c, channel, user);
  return FollowingRead(*c, channel, user, retry, false);
}

RingBufferNode* orvi_ipc_ring_buffer_find_pre_video_by_frame(int channel, int frames_back) {
  RingBufferChannel* c = SearchableChannel(channel, true);
  if (c == nullptr) return nullptr;
  const int max = BackwardLimit(*c);
  if (frames_back > max || frames_back < 0) {
    PR_ERR("backward frame num too big %d > %d max", frames_back, max);
    return nullptr;
  }
  const uint32_t head = c->headIndex.load(std::memory_order_acquire);
  uint32_t index = head;
  bool found = false;
  SlotView candidate{};
  // Walks back from the head (count 1), moving the candidate to each older I-frame. It stops at
  // the first I-frame at or beyond frames_back, or at the limit. For example, with frames_back 20
  // and I-frames at counts 5 and 35, count 35 is returned; if the walk stops before 35, count 5
  // is.
  for (int count = 1; count <= static_cast<int>(c->nodeCount); ++count, index = PrevIndex(*c, index)) {
    SlotView v;
    if (!ReadLiveSlot(*c, index, &v)) break;
    if (TooOld(v.timestamp)) {
      PR_DEBUG("Channel:%d, The timestamp is too old. Break", channel);
      break;
    }
    if (v.type == kFrameI) {
      candidate = v;
      found = true;
      if (count >= frames_back) break;
    }
    if (count >= max) break;
  }
  if (!found) {
    PR_ERR("cannot find suitable node to backward");
    return nullptr;
  }
  PR_DEBUG("backwards to node index %d, current head %d, timestamp %lld", candidate.index, head,
           static_cast<long long>(candidate.timestamp));
  return Found(candidate);
}

RingBufferNode* orvi_ipc_ring_buffer_find_pre_audio_by_frame(int channel, int frames_back) {
  RingBufferChannel* c = SearchableChannel(channel, false);
  if (c == nullptr) return nullptr;
  const int max = BackwardLimit(*c);
  if (frames_back > max || frames_back < 0) {
    PR_ERR("backwards frame num too big %d > %d max", frames_back, max);
    return nullptr;
  }
  SlotView head;
  if (!ReadHead(*c, &head)) return nullptr;
  uint32_t steps = static_cast<uint32_t>(frames_back);
  // Fewer frames were ever written than asked for, so the walk is clamped: head number 5 with
  // frames_back 10 walks 4 slots.
  if (steps >= head.seqNo) {
    PR_DEBUG("This is a quick-start user of channel %d", channel);
    steps = head.seqNo - 1;
  }
  SlotView result = head;
  bool written = true;
  uint32_t index = head.index;
  for (uint32_t n = 0; n < steps; ++n) {
    index = PrevIndex(*c, index);
    if (!ReadLiveSlot(*c, index, &result)) {
      written = false;
      break;
    }
  }
  // Any unreadable slot on the way, or a frame that is too old, falls back to the head.
  if (!written || TooOld(result.timestamp)) {
    PR_DEBUG("Channel:%d, The timestamp is too old, set to headIndex.", channel);
    result = head;
  }
  return Found(result);
}

RingBufferNode* orvi_ipc_ring_buffer_get_pre_video_frame(int channel, int user, int frames_back) {
  return PreFrame(channel, user, frames_back, true);
}

RingBufferNode* orvi_ipc_ring_buffer_get_pre_audio_frame(int channel, int user, int frames_back) {
  return PreFrame(channel, user, frames_back, false);
}

// Steps forward one frame at a time from the user's position and returns the first frame of the
// given type numbered after seq_no. When caught up it sleeps 20 ms; it gives up at the deadline or
// on a stop.
RingBufferNode* orvi_ipc_ring_buffer_get_next_target_frame(int channel, int user, uint32_t seq_no, uint32_t type) {
  if (!ValidChannel(channel, 0, RING_BUFFER_CHANNEL_MAX - 1) || !ValidUser(user)) return nullptr;
  RingBufferChannel& c = g_channels[channel];
  if (!Inited(c)) {
    PR_ERR("RingBuffer Channel:%d Not Inited", channel);
    return nullptr;
  }
  PR_DEBUG("user %d get target frame(type %d) in channel %d", user, static_cast<int>(type), channel);
  RingBufferUser& u = c.users[user];
  const uint64_t deadline = Deadline();
  for (;;) {
    uint32_t index;
    uint32_t expected;
    if (!GetNextNode(c, u, &index, &expected)) {
      if (!MayWait(user, deadline)) break;
      uni_sleep_ms(20);
      continue;
    }
    SlotView v;
    // A number other than the expected one means the writer lapped the reader.
    if (!ReadLiveSlot(c, index, &v) || v.seqNo != expected) {
      // Lapped by the writer: go on from the newest frame.
      SlotView head;
      if (!ReadHead(c, &head)) {
        if (!MayWait(user, deadline)) break;
        continue;
      }
      // The reader jumps to the head and keeps its status, then takes the head itself if it
      // matches.
      PlaceUser(u, head.index, head.seqNo, u.status.load(std::memory_order_relaxed));
      if (head.type == type && SeqAfter(head.seqNo, seq_no) && CopyFrame(c, u, head.index, head.seqNo)) {
        PR_DEBUG("node index %d, seqNo %d", head.index, head.seqNo);
        return &u.node;
      }
      continue;
    }
    // Frames that are skipped still advance the reader's number, so the next step expects the
    // following one.
    u.seqNo.store(v.seqNo, std::memory_order_relaxed);
    if (v.type == type && SeqAfter(v.seqNo, seq_no) && CopyFrame(c, u, index, v.seqNo)) {
      PR_DEBUG("node index %d, seqNo %d", index, v.seqNo);
      return &u.node;
    }
  }
  PR_WARN("user %d got no frame of type %d in channel %d", user, static_cast<int>(type), channel);
  return nullptr;
}

int orvi_ipc_ring_buffer_anchor_user_to_node(int channel, int user, const RingBufferNode* node) {
  if (channel < 0 || channel >= RING_BUFFER_CHANNEL_MAX) {
    PR_ERR("Wrong buffer ring index channel:%d", channel);
    return -2;
  }
  if (!ValidUser(user)) return -2;
  // A null node changes nothing and still returns 0.
  if (node == nullptr) return 0;
  PlaceUser(g_channels[channel].users[user], node->index, node->seqNo, kUserAnchored);
  return 0;
}

int orvi_ipc_ring_buffer_anchor_user(int channel, int user, int frames_back, int only_newer) {
  if (channel < 0 || channel >= RING_BUFFER_CHANNEL_MAX) {
    PR_ERR("Wrong buffer ring index channel:%d", channel);
    return -2;
  }
  if (!ValidUser(user)) return -2;
  // Channels below RING_BUFFER_VIDEO_CHANNEL_MAX are searched as video, the rest as audio.
  const bool video = channel < RING_BUFFER_VIDEO_CHANNEL_MAX;
  RingBufferNode* node = video ? orvi_ipc_ring_buffer_find_pre_video_by_frame(channel, frames_back)
                               : orvi_ipc_ring_buffer_find_pre_audio_by_frame(channel, frames_back);
  if (node == nullptr) {
    PR_ERR("anchor user[%d] channel[%d] frame fail", user, channel);
    return -1;
  }
  RingBufferChannel& c = g_channels[channel];
  RingBufferUser& u = c.users[user];
  const uint32_t user_seq = u.seqNo.load(std::memory_order_relaxed);
  // With only_newer set and the found frame not newer than the user's own, the call waits instead
  // for the next I-frame or audio frame after the user's position.
  if (only_newer && !SeqAfter(node->seqNo, user_seq)) {
    node = orvi_ipc_ring_buffer_get_next_target_frame(channel, user, user_seq, video ? kFrameI : kFrameAudio);
    if (node == nullptr) {
      PR_ERR("anchor user[%d] channel[%d] frame fail", user, channel);
      return -1;
    }
  }
  PlaceUser(u, node->index, node->seqNo, kUserAnchored);
  // For video, the frame's global number becomes the user's sync point, and every audio channel is
  // anchored to it at once.
  if (video) {
    g_userSyncSeq[user].store(node->globalSeqNo, std::memory_order_relaxed);
    orvi_ipc_ring_buffer_sync_audio_channel(user);
  }
  return 0;
}

int orvi_ipc_ring_buffer_sync_audio_channel(int user) {
  if (!ValidUser(user)) return -2;
  // The exchange consumes the sync point, so a second call without a new video anchor returns -2.
  const uint32_t sync = g_userSyncSeq[user].exchange(0, std::memory_order_relaxed);
  if (sync == 0) {
    PR_ERR("user didn't set g_userSyncSeq");
    return -2;
  }
  for (int channel = RING_BUFFER_AUDIO_CHANNEL_FIRST; channel < RING_BUFFER_CHANNEL_MAX; ++channel) {
    RingBufferChannel& c = g_channels[channel];
    SlotView head;
    if (!Inited(c) || !ReadHead(c, &head)) continue;
    PR_DEBUG("channel[%d] head seq[%d],timestamp[%llu], syncSeq:%u", channel, head.seqNo,
             static_cast<unsigned long long>(head.timestamp), sync);
    SlotView anchor = head;
    uint32_t index = head.index;
    const int max = BackwardLimit(c);
    // Walks back from the head while the global number is at or after the sync point. The anchor
    // ends on the oldest such frame, which is the first audio frame appended since the video
    // frame, within BackwardLimit steps.
    for (int n = 0; n < max; ++n) {
      SlotView v;
      if (!ReadLiveSlot(c, index, &v) || static_cast<int32_t>(v.globalSeqNo - sync) < 0) break;
      anchor = v;
      index = PrevIndex(c, index);
    }
    // Uninitialised or empty audio channels are skipped, and the user's position there is left as
    // it was.
    PlaceUser(c.users[user], anchor.index, anchor.seqNo, kUserAnchored);
    PR_DEBUG("sync channel[%d] to seqno[%u], timestamp[%llu],syncSeq:%u", channel, anchor.seqNo,
             static_cast<unsigned long long>(anchor.timestamp), sync);
  }
  return 0;
}

int orvi_ipc_ring_buffer_clean_user_state(int channel, int user) {
  if (channel < 0 || channel >= RING_BUFFER_CHANNEL_MAX) {
    PR_ERR("Wrong buffer ring index channel:%d", channel);
    return -2;
  }
  if (!ValidUser(user)) return -2;
  RingBufferUser& u = g_channels[channel].users[user];
  // The sequence number and the copy buffer are kept; only the fresh status decides how the next
  // read starts.
  u.nodeIndex.store(0, std::memory_order_relaxed);
  u.status.store(kUserFresh, std::memory_order_relaxed);
  u.reserved.store(0, std::memory_order_relaxed);
  return 0;
}

int orvi_ipc_ring_buffer_clean_user_state_and_buffer(int channel, int user) {
  if (channel < 0 || channel >= RING_BUFFER_CHANNEL_MAX) {
    PR_ERR("Wrong buffer ring index channel:%d", channel);
    return -2;
  }
  if (!ValidUser(user)) return -2;
  RingBufferChannel& c = g_channels[channel];
  if (!Inited(c)) {
    PR_ERR("RingBuffer Channel:%d Not Inited", channel);
    return -1;
  }
  // The head slot's number is zeroed, so ReadHead fails on this channel for every user until the
  // next append. The user index is only validated.
  c.nodes[c.headIndex.load(std::memory_order_acquire)].seqNo.store(0, std::memory_order_release);
  return 0;
}

int orvi_ipc_ring_buffer_if_delay(int channel, int user) {
  // Invalid arguments and an uninitialised channel both give 0, the same result as "not delayed".
  if (channel < 0 || channel >= RING_BUFFER_VIDEO_CHANNEL_MAX || user < 0 || user >= RING_BUFFER_USER_MAX) return 0;
  RingBufferChannel& c = g_channels[channel];
  if (!Inited(c)) return 0;
  return IsDelayedTooMuch(c, c.users[user]) ? 1 : 0;
}

int orvi_ipc_ring_buffer_stop_user_wait(int user, int stop) {
  if (!ValidUser(user)) return -2;
  // The flag stays in force for all of this user's later waits until it is cleared with stop 0.
  g_userStop[user].store(stop ? 1 : 0, std::memory_order_relaxed);
  return 0;
}

void orvi_ipc_ring_buffer_set_wait_limit_ms(uint32_t limit_ms) {
  // A limit of 0 ends waits at their first check; SkipToIFrame still makes one attempt.
  g_waitLimitMs.store(limit_ms, std::memory_order_relaxed);
}

int orvi_ipc_ring_buffer_get_max_buf_secs(void) {
  // Only channel 0 is reported; -1 while it is uninitialised.
  const RingBufferChannel& c = g_channels[0];
  return Inited(c) ? static_cast<int>(c.maxSeconds) : -1;
}

int orvi_ipc_ring_buffer_get_max_frame_size(void) {
  const RingBufferChannel& c = g_channels[0];
  return Inited(c) ? static_cast<int>(c.maxFrameSize.load()) : -1;
}

int orvi_ipc_ring_buffer_set_max_frame_size(int channel, uint32_t size) {
  if (channel < 0 || channel >= RING_BUFFER_CHANNEL_MAX) return -2;
  RingBufferChannel& c = g_channels[channel];
  if (!Inited(c)) return -1;
  // The new size takes effect for the append limit and the reader buffer sizes, not for the pool,
  // which keeps its size.
  c.maxFrameSize.store(size);
  return 0;
}

int orvi_ipc_ring_buffer_get_inited_num(void) {
  int count = 0;
  // Only video channels are counted.
  for (int channel = 0; channel < RING_BUFFER_VIDEO_CHANNEL_MAX; ++channel) {
    if (Inited(g_channels[channel])) ++count;
  }
  return count;
}

void orvi_ipc_ring_buffer_release_all(void) {
  // Frees every channel and resets the global counters, sync points, stop flags, wait limit and
  // copy hook.
  for (RingBufferChannel& c : g_channels) ReleaseChannel(c);
  for (int user = 0; user < RING_BUFFER_USER_MAX; ++user) {
    g_userSyncSeq[user].store(0);
    g_userStop[user].store(0);
  }
  g_globalSeqNo.store(0);
  g_waitLimitMs.store(kDefaultWaitLimitMs);
  g_copyHook.store(nullptr);
}

void orvi_ipc_ring_buffer_set_copy_hook(RingBufferCopyHook hook) { g_copyHook.store(hook, std::memory_order_release); }

int orvi_ipc_ring_buffer_channel_info(int channel, RingBufferChannelInfo* out) {
  if (channel < 0 || channel >= RING_BUFFER_CHANNEL_MAX || out == nullptr) return -2;
  const RingBufferChannel& c = g_channels[channel];
  memset(out, 0, sizeof(*out));
  out->status = c.status.load(std::memory_order_acquire);
  // The status is filled in before the -1 return, so a caller still sees why nothing else was
  // reported.
  if (out->status != 1) return -1;
  out->nodeCount = c.nodeCount;
  out->fps = c.fps;
  out->bitrate = c.bitrate;
  out->headIndex = c.headIndex.load(std::memory_order_acquire);
  out->lastIFrameIndex = c.lastIFrameIndex.load(std::memory_order_acquire);
  out->seqNo = c.seqNo.load(std::memory_order_acquire);
  out->maxSeconds = c.maxSeconds;
  out->maxFrameSize = c.maxFrameSize.load();
  out->poolSize = c.poolSize;
  out->tailOffset = c.tailOffset.load(std::memory_order_relaxed);
  out->poolWritten = c.poolWritten.load(std::memory_order_relaxed);
  return 0;
}

int orvi_ipc_ring_buffer_node_info(int channel, uint32_t index, RingBufferNode* out) {
  if (channel < 0 || channel >= RING_BUFFER_CHANNEL_MAX || out == nullptr) return -2;
  const RingBufferChannel& c = g_channels[channel];
  if (!Inited(c)) return -1;
  if (index >= c.nodeCount) return -2;
  SlotView v;
  // An unwritten slot, or one being rewritten, gives a zeroed node carrying only its index, and
  // the result is still 0.
  if (!ReadSlot(c, index, &v)) {
    memset(out, 0, sizeof(*out));
    out->index = index;
    return 0;
  }
  // The data pointer points straight into the pool, not into a copy, so the writer may overwrite
  // those bytes while the caller reads them.
  FillNode(out, v, v.hasData ? c.pool + v.poolPos % c.poolSize : nullptr);
  return 0;
}

int orvi_ipc_ring_buffer_user_info(int channel, int user, RingBufferUserInfo* out) {
  if (channel < 0 || channel >= RING_BUFFER_CHANNEL_MAX || user < 0 || user >= RING_BUFFER_USER_MAX ||
      out == nullptr) {
    return -2;
  }
  const RingBufferUser& u = g_channels[channel].users[user];
  out->nodeIndex = u.nodeIndex.load(std::memory_order_relaxed);
  out->seqNo = u.seqNo.load(std::memory_order_relaxed);
  out->status = u.status.load(std::memory_order_relaxed);
  return 0;
}

int orvi_ipc_ring_buffer_set_seq_no(int channel, uint32_t seq_no) {
  if (channel < 0 || channel >= RING_BUFFER_CHANNEL_MAX) return -2;
  RingBufferChannel& c = g_channels[channel];
  if (!Inited(c)) return -1;
  // The next append numbers its frame NextSeq of this value.
  c.seqNo.store(seq_no, std::memory_order_release);
  return 0;
}
