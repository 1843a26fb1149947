// Playback and download senders. Every received value that indexes a table
// is checked first; the wait for channel 3 to drain is bounded, so an app that
// stays connected but stops reading cannot hold a download for ever.
#include "orvi_ipc_sdk/playback/p2p_playback.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_ipc_sdk/transfer/transfer_wire.h"

namespace {

// Every entry point checks the client against this bound as well as against the session manager's
// count(), so a manager reporting more sessions than 30 still cannot index past s_clients.
constexpr int kMaxClients = 30;
// The session manager's log-sequence step of a finished download.
constexpr uint8_t kSeqDownloadDone = 40;

// Per-client record. The pb_* fields come from orvi_ipc_playback_mark, the dl_* fields from
// orvi_ipc_download_begin and orvi_ipc_download_end, and the counters from the frame senders.
// Every read and write of a record happens under s_lock.
struct PbClient {
  uint8_t pb_header[PB_CMD_HEADER_LEN];
  uint32_t pb_index;
  bool pb_marked;
  uint8_t dl_header[PB_CMD_HEADER_LEN];
  uint32_t dl_request;
  bool dl_active;
  uint32_t iframes;
  uint32_t audio_frames;
  uint64_t last_timestamp;
  uint64_t last_pts;
};

// Guards s_ops, s_have_ops and s_clients. The session manager's callbacks are called after the
// operations are copied out, never with this lock held, except count() inside the checks below.
std::mutex s_lock;
PbSessionOps s_ops{};
bool s_have_ops = false;
PbClient s_clients[kMaxClients];
// Number of 100 ms waits one download piece may spend on a full channel 3. The default of 100
// allows about ten seconds per piece. It is atomic so it can change without s_lock.
std::atomic<uint32_t> s_drain_steps{100};

// The checks shared by the frame and download functions: 0, or the result.
int CheckClient(int client, PbSessionOps* ops) {
  {
    // The ops are copied under the lock and every later call uses the copy. A concurrent
    // orvi_ipc_playback_set_session_ops therefore cannot swap the callbacks halfway through a
    // send.
    std::lock_guard<std::mutex> lock(s_lock);
    if (!s_have_ops || s_ops.count == nullptr || s_ops.count() == 0) {
      PR_ERR("The Transfer Module Is Not Inited");
      return -1;
    }
    *ops = s_ops;
  }
  // The client must be below both the session table size and kMaxClients. For example, with
  // count() 40 and client 35 the result is -2, because s_clients has only 30 records.
  if (client < 0 || static_cast<uint32_t>(client) >= ops->count() || client >= kMaxClients) {
    PR_ERR("client num [%d]", client);
    return -2;
  }
  // An idle session gives -1, not -2, so callers can tell a valid but unused slot from a bad
  // index.
  if (!ops->in_use(client)) {
    PR_ERR("sesion running status[%d]", 0);
    return -1;
  }
  return 0;
}

int SendReply(const PbSessionOps& ops, int client, const uint8_t* header, uint16_t op, const void* payload,
              uint32_t len) {
  // The reply buffer is sized for the 20-byte header plus the payload. A packer result of 0 is
  // reported as -3.
  std::vector<uint8_t> frame(PB_CMD_HEADER_LEN + len);
  size_t n = pb_pack_reply(header, op, payload, len, frame.data(), frame.size());
  if (n == 0) {
    PR_ERR("malloc failed len[%d]", static_cast<int>(len));
    return -3;
  }
  // Replies always go on channel 0. Anything but a full write, including a short one, counts as
  // failure (-1).
  int ret = ops.write(client, 0, frame.data(), static_cast<uint32_t>(n));
  if (ret != static_cast<int>(n)) {
    PR_ERR("p2p Write failed ret = %d", ret);
    return -1;
  }
  return 0;
}

// Sends a failure reply on the stored download header with the three words 0, 0, 2 as payload. It
// ignores the send result and always returns -1, so download paths can return it directly.
int DownloadFailed(const PbSessionOps& ops, int client, const uint8_t* header) {
  PR_ERR("send failed to app");
  uint32_t words[3] = {0, 0, 2};
  uint8_t payload[12];
  for (int i = 0; i < 3; ++i) transfer_put_u32(payload + 4 * i, words[i]);
  SendReply(ops, client, header, PB_OP_DOWNLOAD_FAILED, payload, sizeof(payload));
  return -1;
}

// The table check of the playback replies: 0 and the operations, or -2.
int CheckReplyClient(int client, PbSessionOps* ops) {
  // Unlike CheckClient, this does not test in_use; each caller decides. The || order means
  // ops->count() is reached only once s_have_ops is set, because otherwise s_ops is a zeroed
  // struct.
  std::lock_guard<std::mutex> lock(s_lock);
  *ops = s_ops;
  if (!s_have_ops || client < 0 || client >= kMaxClients || static_cast<uint32_t>(client) >= ops->count()) {
    PR_ERR("client num [%d]", client);
    return -2;
  }
  return 0;
}

// The stored playback request and its index, logged as the reply goes out.
uint32_t StoredPlayback(int client, uint8_t header[PB_CMD_HEADER_LEN]) {
  uint32_t index;
  {
    std::lock_guard<std::mutex> lock(s_lock);
    // Header and index are copied together under the lock, so the reply carries a matching pair
    // even if orvi_ipc_playback_mark runs at the same moment.
    memcpy(header, s_clients[client].pb_header, PB_CMD_HEADER_LEN);
    index = s_clients[client].pb_index;
  }
  // Bytes 4-7 of the stored header are read as a little-endian request id, only for the log line;
  // bytes 01 00 00 00 give 1.
  uint32_t request = header[4] | header[5] << 8 | header[6] << 16 | static_cast<uint32_t>(header[7]) << 24;
  PR_DEBUG("pb finish session[%d] client[%d] pbIndex[%d] reqId[%u]", client, client, static_cast<int>(index), request);
  return index;
}

}  // namespace

// Maps 100 to 128 and 109 to 137. Anything outside 100..109, such as 99 or 110, gives 0, which the
// audio sender then rejects.
uint32_t pb_wire_audio_codec(uint32_t codec) { return codec >= 100 && codec <= 109 ? codec + 28 : 0; }

size_t pb_pack_reply(const uint8_t request[PB_CMD_HEADER_LEN], uint16_t op, const void* payload, uint32_t len,
                     uint8_t* out, size_t out_size) {
  // The live commands' reply with the playback operation in place of the
  // request's.
  TransferCmdHeader header;
  // A request header that transfer_parse_cmd_header cannot parse yields 0, which SendReply turns
  // into -3.
  if (transfer_parse_cmd_header(request, PB_CMD_HEADER_LEN, &header) != 0) return 0;
  header.op = op;
  // out_size is clamped so it fits the 32-bit room argument of transfer_pack_reply.
  uint32_t room = out_size > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(out_size);
  return transfer_pack_reply(&header, payload, len, out, room);
}

void orvi_ipc_playback_set_session_ops(const PbSessionOps* ops) {
  std::lock_guard<std::mutex> lock(s_lock);
  // Passing null clears the operations, after which CheckClient returns -1 for every client.
  s_have_ops = ops != nullptr;
  s_ops = ops != nullptr ? *ops : PbSessionOps{};
}

int orvi_ipc_playback_mark(int client, const uint8_t header[PB_CMD_HEADER_LEN], uint32_t pb_index) {
  // Only the index and header pointer are checked; storing a request needs no session operations,
  // so it may happen before orvi_ipc_playback_set_session_ops.
  if (client < 0 || client >= kMaxClients || header == nullptr) return -2;
  std::lock_guard<std::mutex> lock(s_lock);
  PbClient& c = s_clients[client];
  memcpy(c.pb_header, header, PB_CMD_HEADER_LEN);
  c.pb_index = pb_index;
  c.pb_marked = true;
  return 0;
}

int orvi_ipc_download_begin(int client, const uint8_t header[PB_CMD_HEADER_LEN], uint32_t request_id) {
  if (client < 0 || client >= kMaxClients || header == nullptr) return -2;
  std::lock_guard<std::mutex> lock(s_lock);
  PbClient& c = s_clients[client];
  // A second begin on the same client overwrites the stored header and request id of any download
  // still marked active.
  memcpy(c.dl_header, header, PB_CMD_HEADER_LEN);
  c.dl_request = request_id;
  c.dl_active = true;
  return 0;
}

void orvi_ipc_download_end(int client) {
  if (client < 0 || client >= kMaxClients) return;
  std::lock_guard<std::mutex> lock(s_lock);
  s_clients[client].dl_active = false;
}

int orvi_ipc_playback_send_video_frame(int client, const PbVideoFrame* frame) {
  PbSessionOps ops;
  int ret = CheckClient(client, &ops);
  if (ret != 0) return ret;
  // Null data is accepted only together with size 0.
  if (frame == nullptr || (frame->data == nullptr && frame->size > 0)) {
    PR_ERR("pb input video frame invalid");
    return -2;
  }
  // When the session is not streaming or its video bit is clear, the frame is dropped with -6
  // before any counter changes.
  if (!ops.streaming(client) || (ops.cmd_bits(client) & PB_BIT_VIDEO) == 0) return -6;
  // A zero timestamp is derived from pts; pts 40 gives 40000.
  uint64_t timestamp = frame->timestamp != 0 ? frame->timestamp : frame->pts * 1000;
  uint32_t iframes;
  {
    std::lock_guard<std::mutex> lock(s_lock);
    PbClient& c = s_clients[client];
    c.last_timestamp = timestamp;
    c.last_pts = frame->pts;
    // Only type 1 frames advance the I-frame counter, and the debug line appears on every 30th of
    // them.
    if (frame->type == 1) ++c.iframes;
    iframes = c.iframes;
  }
  ret = ops.send_video(client, frame, timestamp);
  if (ret < 0) PR_ERR("pb video send error");
  if (frame->type == 1 && iframes % 30 == 0) PR_DEBUG("pb video send cnt[%u]", iframes);
  return ret;
}

int orvi_ipc_playback_send_audio_frame(int client, const PbAudioFrame* frame) {
  PbSessionOps ops;
  int ret = CheckClient(client, &ops);
  if (ret != 0) return ret;
  if (frame == nullptr || (frame->data == nullptr && frame->size > 0)) {
    PR_ERR("pb input audio frame invalid");
    return -2;
  }
  if (!ops.streaming(client)) return -6;
  // A clear audio bit drops the frame with 0, unlike the video sender, which returns -6.
  if ((ops.cmd_bits(client) & PB_BIT_AUDIO) == 0) return 0;
  // AAC through the AAC packer; 16-bit PCM and the two G.711 laws as one
  // packet each. Anything else, 8-bit PCM (100) among them, has no packer.
  uint32_t wire = pb_wire_audio_codec(frame->codec);
  // Codecs that map to 0 or to a wire codec the packer does not handle are refused with -1.
  if (!transfer_wire_audio_packable(wire)) return -1;
  uint64_t timestamp = frame->timestamp != 0 ? frame->timestamp : frame->pts * 1000;
  uint32_t count;
  {
    std::lock_guard<std::mutex> lock(s_lock);
    // The counter advances before the send, so it also counts frames whose send fails.
    count = ++s_clients[client].audio_frames;
  }
  if (count % 100 == 0) PR_DEBUG("session[%d] audio Frame Send type[%d] count[%u]", client, wire, count);
  return ops.send_audio(client, wire, frame->data, frame->size, timestamp);
}

int orvi_ipc_playback_send_fragment_end(int client, const PbFragment* fragment) {
  PbSessionOps ops;
  if (fragment == nullptr) {
    PR_ERR("client num [%d]", client);
    return -2;
  }
  // A bad client index and a null fragment both give -2; the fragment is checked first.
  if (CheckReplyClient(client, &ops) != 0) return -2;
  PR_DEBUG("client[%d] fragment end [%u-%u][%d-%d]", client, fragment->start_time, fragment->end_time,
           static_cast<int>(fragment->start_time), static_cast<int>(fragment->end_time));
  uint32_t bits = ops.cmd_bits(client);
  // A fragment end is sent only for a session in use with the video bit set; otherwise -2 and
  // nothing is sent.
  if (!ops.in_use(client) || (bits & PB_BIT_VIDEO) == 0) {
    PR_ERR("sesion running status[%d] cur cmd[%d]", ops.in_use(client), static_cast<int>(bits));
    return -2;
  }
  uint8_t header[PB_CMD_HEADER_LEN];
  uint32_t index = StoredPlayback(client, header);
  uint8_t payload[20];
  // The 20-byte payload holds the playback index, the operation, the start and end times, and a
  // zero word.
  uint32_t words[5] = {index, PB_OP_FRAGMENT_END, fragment->start_time, fragment->end_time, 0};
  for (int i = 0; i < 5; ++i) transfer_put_u32(payload + 4 * i, words[i]);
  // The reply result is not checked; the function returns 0 even when the write fails.
  SendReply(ops, client, header, PB_OP_FRAGMENT_END, payload, sizeof(payload));
  return 0;
}

int orvi_ipc_playback_send_finish(int client) {
  PbSessionOps ops;
  if (CheckReplyClient(client, &ops) != 0) return -2;
  // finish runs inside the session manager's per-client lock, so clearing the command bits is
  // serialised with other holders of that lock. The reply is sent after unlocking.
  ops.lock(client);
  PR_DEBUG("client[%d]finish", client);
  ops.finish(client);
  ops.unlock(client);
  uint8_t header[PB_CMD_HEADER_LEN];
  uint32_t index = StoredPlayback(client, header);
  uint8_t payload[8];
  transfer_put_u32(payload, index);
  transfer_put_u32(payload + 4, PB_OP_FINISHED);
  SendReply(ops, client, header, PB_OP_FINISHED, payload, sizeof(payload));
  return 0;
}

int orvi_ipc_4_app_download_data(int client, const uint32_t desc[6], const uint8_t* data) {
  PbSessionOps ops;
  int ret = CheckClient(client, &ops);
  if (ret != 0) return ret;
  // desc[1] is the data size, so null data is allowed only when desc[1] is 0.
  if (desc == nullptr || (data == nullptr && desc[1] > 0)) {
    PR_ERR("input pram error");
    return -2;
  }
  uint8_t header[PB_CMD_HEADER_LEN];
  uint32_t request;
  {
    std::lock_guard<std::mutex> lock(s_lock);
    // Data is refused with -1 unless orvi_ipc_download_begin has run and no orvi_ipc_download_end
    // has followed.
    if (!s_clients[client].dl_active) {
      PR_ERR("client [%d] download not start", client);
      return -1;
    }
    memcpy(header, s_clients[client].dl_header, sizeof(header));
    request = s_clients[client].dl_request;
  }
  uint32_t size = desc[1];
  // The buffer is a 32-byte header followed by the data. Words 0-5 come from desc, word 6 is the
  // stored request id and word 7 is zero.
  std::vector<uint8_t> buffer(PB_DOWNLOAD_HEADER_LEN + static_cast<size_t>(size));
  for (int i = 0; i < 6; ++i) transfer_put_u32(buffer.data() + 4 * i, desc[i]);
  transfer_put_u32(buffer.data() + 24, request);
  transfer_put_u32(buffer.data() + 28, 0);
  if (size > 0) memcpy(buffer.data() + PB_DOWNLOAD_HEADER_LEN, data, size);
  size_t total = buffer.size();
  // Ceiling division. With a data size of 3000 the total is 3032, which gives 3 pieces of 1250,
  // 1250 and 532 bytes.
  size_t pieces = (total + PB_DOWNLOAD_PIECE - 1) / PB_DOWNLOAD_PIECE;
  PR_DEBUG("frame type[%d] size[%d] totol len[%d] spilt[%d]", static_cast<int>(desc[0]), static_cast<int>(size),
           static_cast<int>(total), static_cast<int>(pieces));
  for (size_t i = 0; i < pieces; ++i) {
    size_t offset = i * PB_DOWNLOAD_PIECE;
    uint32_t len = static_cast<uint32_t>(total - offset < PB_DOWNLOAD_PIECE ? total - offset : PB_DOWNLOAD_PIECE);
    uint32_t waits = 0;
    for (;;) {
      uint32_t queued = 0;
      // Before each piece the bytes queued on channel 3 must be at most PB_DOWNLOAD_QUEUE_MAX;
      // otherwise the loop sleeps 100 ms and checks again. A failed query ends the download with a
      // failure reply.
      if (ops.queued(client, 3, &queued) != 0) {
        PR_ERR("Check_Buffer failed session[%d]", client);
        return DownloadFailed(ops, client, header);
      }
      if (queued <= PB_DOWNLOAD_QUEUE_MAX) break;
      PR_DEBUG("buffer[%u] size too big", queued);
      // The wait count restarts for every piece. With steps set to 0, the first full-queue check
      // fails at once without sleeping.
      if (++waits > s_drain_steps.load()) {
        PR_ERR("channel 3 did not drain in %u waits", waits - 1);
        return DownloadFailed(ops, client, header);
      }
      uni_sleep_ms(100);
    }
    // A short write aborts the rest of the frame, and the pieces already written stay sent.
    int written = ops.write(client, 3, buffer.data() + offset, len);
    if (written != static_cast<int>(len)) {
      PR_ERR("Write data failed [%d][%d]", written, static_cast<int>(len));
      return DownloadFailed(ops, client, header);
    }
  }
  return 0;
}

int orvi_ipc_4_app_download_status(int client, int status) {
  // Status needs no CheckClient. It checks only the index bound, an active download and the
  // presence of session operations.
  if (client < 0 || client >= kMaxClients) {
    PR_ERR("client num [%d]", client);
    return -2;
  }
  PbSessionOps ops;
  uint8_t header[PB_CMD_HEADER_LEN];
  {
    std::lock_guard<std::mutex> lock(s_lock);
    if (!s_clients[client].dl_active || !s_have_ops) {
      PR_ERR("client [%d] download not start", client);
      return -1;
    }
    memcpy(header, s_clients[client].dl_header, sizeof(header));
    ops = s_ops;
  }
  // Only status 100 leads to a reply; other values return 0 with nothing sent. dl_active stays set
  // either way.
  if (status != 100) return 0;
  PR_NOTICE("send finish to app");
  // The log-sequence step is optional and is skipped when the manager gave none.
  if (ops.seq_step != nullptr) ops.seq_step(kSeqDownloadDone);
  uint8_t payload[12];
  uint32_t words[3] = {0, 1, 3};
  for (int i = 0; i < 3; ++i) transfer_put_u32(payload + 4 * i, words[i]);
  SendReply(ops, client, header, PB_OP_DOWNLOAD_DONE, payload, sizeof(payload));
  return 0;
}

// Takes effect from the next full-queue check of any download in progress.
void orvi_ipc_playback_set_drain_steps(uint32_t steps) { s_drain_steps = steps; }

void orvi_ipc_playback_reset_for_test(void) {
  // Clears the operations and every client record and restores the default drain bound, so a
  // following test starts with nothing marked or begun.
  std::lock_guard<std::mutex> lock(s_lock);
  s_have_ops = false;
  s_ops = PbSessionOps{};
  memset(s_clients, 0, sizeof(s_clients));
  s_drain_steps = 100;
}
