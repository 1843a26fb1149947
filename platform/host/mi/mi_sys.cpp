// Simulated MI_SYS: start-up, bindings, output-port depths, pictures lent to
// the program and media memory.
#include "mi/mi_sys.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../Journal.h"
#include "SimGraph.h"
#include "SimMemory.h"
#include "SimModules.h"
#include "SimSettings.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {
// One edge of the picture graph. The source is an output port and the target an input port, and
// both are compared whole. The type is stored and written to the journal but does not change
// delivery.
struct Binding {
  SimPort source;
  SimPort target;
  MI_SYS_BindType_e type;
};

// Per output port. kept holds the newest pictures, oldest first, so the program can take them with
// ChnOutputPortGetBuf. There are at most user_depth of them.
struct PortQueue {
  MI_U32 user_depth = 0;
  MI_U32 total_depth = 0;
  std::deque<SimFramePtr> kept;
};

// A picture handed to the program, with the physical address it was registered under. Holding
// frame keeps the registered bytes alive until the picture is given back.
struct Lent {
  SimFramePtr frame;
  MI_PHY phy = 0;
};

// Never destroyed: picture threads may still deliver when the process ends.
struct Graph {
  // Every binding made and not yet unbound. One source may feed many targets, but each target
  // appears at most once.
  std::vector<Binding> bindings;
  // An entry is created by SetChnOutputPortDepth. Ports without an entry keep no pictures.
  std::map<SimPort, PortQueue> queues;
  // Keyed by the handle returned from ChnOutputPortGetBuf until ChnOutputPortPutBuf removes it.
  std::map<MI_SYS_BUF_HANDLE, Lent> lent;
};
Graph& graph = *new Graph();
std::vector<Binding>& bindings = graph.bindings;
std::map<SimPort, PortQueue>& queues = graph.queues;
std::map<MI_SYS_BUF_HANDLE, Lent>& lent = graph.lent;
std::mutex graph_lock;
// Guarded by graph_lock. Init sets it and Exit clears it; binding, depth setting and taking
// pictures refuse while it is false.
bool sys_ready = false;
// Starts at 1 and skips 0 on wrap-around, so 0 is never handed out as a handle.
MI_SYS_BUF_HANDLE next_handle = 1;

// Rejects negative ids and anything at or past E_MI_MODULE_ID_MAX before a port is used.
bool ValidModule(int module) { return module >= 0 && module < E_MI_MODULE_ID_MAX; }

std::string Name(const SimPort& port) {
  // Writes module/device/channel/port as decimal numbers for the journal, e.g. 7/0/1/0.
  return std::to_string(port.module) + "/" + std::to_string(port.device) + "/" + std::to_string(port.channel) + "/" +
         std::to_string(port.port);
}

// The picture at the size the program set for the port.
SimFramePtr AtNominalSize(const SimFramePtr& frame) {
  // No nominal size set: the picture is shown as produced.
  if (frame->nominal_width <= 0 || frame->nominal_height <= 0) return frame;
  if (frame->width == frame->nominal_width && frame->height == frame->nominal_height) return frame;
  // One scaler per thread: a new one would build its tables for every picture.
  thread_local SimScaler scaler;
  // Width and height are rounded down to even for the 4:2:0 chroma planes. For example, a nominal
  // 1281x721 gives 1280x720.
  SimFramePtr out = scaler.Scale(*frame, SimRect{}, frame->nominal_width & ~1, frame->nominal_height & ~1);
  return out;
}
}  // namespace

bool SimSysReady() {
  std::lock_guard<std::mutex> guard(graph_lock);
  return sys_ready;
}

void SimDeliver(const SimPort& output, const SimFramePtr& frame) {
  std::vector<SimPort> targets;
  {
    std::lock_guard<std::mutex> guard(graph_lock);
    // A port's kept queue acts as a ring. With user_depth 2 and pictures A, B, C arriving, only B
    // and C remain.
    auto queue = queues.find(output);
    if (queue != queues.end() && queue->second.user_depth > 0) {
      queue->second.kept.push_back(frame);
      while (queue->second.kept.size() > queue->second.user_depth) queue->second.kept.pop_front();
    }
    for (const Binding& binding : bindings) {
      if (binding.source == output) targets.push_back(binding.target);
    }
  }
  // Targets are copied out and called after graph_lock is released, so the module input functions
  // run without it. A handler that called back into this file would otherwise deadlock on the
  // non-recursive mutex.
  for (const SimPort& target : targets) {
    switch (target.module) {
      case E_MI_MODULE_ID_VPE:
        SimVpeInput(target.channel, frame);
        break;
      case E_MI_MODULE_ID_VENC:
        SimVencInput(target.channel, frame);
        break;
      case E_MI_MODULE_ID_DIVP:
        SimDivpInput(target.channel, frame);
        break;
      // Bindings to other modules are recorded but deliver nothing.
      default:
        break;
    }
  }
}

// Used when a source stops, so the program cannot take stale pictures afterwards.
void SimDropKept(const SimPort& output) {
  std::lock_guard<std::mutex> guard(graph_lock);
  auto queue = queues.find(output);
  if (queue != queues.end()) queue->second.kept.clear();
}

// Camera settings are reloaded before sys_ready is set, so modules created after Init see the
// current settings.
MI_S32 MI_SYS_Init(void) {
  av_log_set_level(AV_LOG_ERROR);
  SimReloadCameraSettings();
  std::lock_guard<std::mutex> guard(graph_lock);
  sys_ready = true;
  return MI_SUCCESS;
}

MI_S32 MI_SYS_Exit(void) {
  // The sources first, so no picture is on its way while the rest goes down.
  SimSensorPowerOn();
  SimVifPowerOn();
  SimVpePowerOn();
  SimDivpPowerOn();
  SimVencPowerOn();
  SimRgnPowerOn();
  SimIvePowerOn();
  SimAiPowerOn();
  SimAoPowerOn();
  SimIspPowerOn();
  // Only bindings and queues are cleared here. Pictures still lent stay in lent until they are
  // given back.
  std::lock_guard<std::mutex> guard(graph_lock);
  sys_ready = false;
  bindings.clear();
  queues.clear();
  return MI_SUCCESS;
}

MI_S32 MI_SYS_BindChnPort2(const MI_SYS_ChnPort_t* src, const MI_SYS_ChnPort_t* dst, MI_U32 src_fps, MI_U32 dst_fps,
                           MI_SYS_BindType_e bind_type, MI_U32 bind_param) {
  (void)bind_param;
  // bind_param is ignored, and the frame rates are only checked to be nonzero.
  if (src == nullptr || dst == nullptr) return MI_ERR_NULL_PTR;
  SimPort source = SimPortOf(*src), target = SimPortOf(*dst);
  if (!ValidModule(source.module) || !ValidModule(target.module) || src_fps == 0 || dst_fps == 0)
    return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(graph_lock);
  if (!sys_ready) return MI_ERR_NOT_READY;
  // Repeating the same source/target pair also returns MI_ERR_BUSY.
  for (const Binding& binding : bindings) {
    // An input takes pictures from one output only.
    if (binding.target == target) return MI_ERR_BUSY;
  }
  bindings.push_back(Binding{source, target, bind_type});
  HostJournal("mi.log", "bind " + Name(source) + " -> " + Name(target) + " type " + std::to_string(bind_type));
  return MI_SUCCESS;
}

// sys_ready is not checked. Only an exact source/target pair is removed, the first match.
MI_S32 MI_SYS_UnBindChnPort(const MI_SYS_ChnPort_t* src, const MI_SYS_ChnPort_t* dst) {
  if (src == nullptr || dst == nullptr) return MI_ERR_NULL_PTR;
  SimPort source = SimPortOf(*src), target = SimPortOf(*dst);
  std::lock_guard<std::mutex> guard(graph_lock);
  for (auto it = bindings.begin(); it != bindings.end(); ++it) {
    if (it->source == source && it->target == target) {
      bindings.erase(it);
      HostJournal("mi.log", "unbind " + Name(source) + " -> " + Name(target));
      return MI_SUCCESS;
    }
  }
  return MI_ERR_UNEXIST;
}

MI_S32 MI_SYS_SetChnOutputPortDepth(const MI_SYS_ChnPort_t* port, MI_U32 user_depth, MI_U32 total_depth) {
  if (port == nullptr) return MI_ERR_NULL_PTR;
  SimPort key = SimPortOf(*port);
  // total_depth may be at most 16 and user_depth at most total_depth. user_depth 0 is allowed and
  // means pictures on this port are not kept.
  if (!ValidModule(key.module) || user_depth > total_depth || total_depth > 16) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(graph_lock);
  if (!sys_ready) return MI_ERR_NOT_READY;
  // operator[] creates the port's queue the first time.
  PortQueue& queue = queues[key];
  queue.user_depth = user_depth;
  queue.total_depth = total_depth;
  while (queue.kept.size() > user_depth) queue.kept.pop_front();
  return MI_SUCCESS;
}

MI_S32 MI_SYS_ChnOutputPortGetBuf(const MI_SYS_ChnPort_t* port, MI_SYS_BufInfo_t* info, MI_SYS_BUF_HANDLE* handle) {
  if (port == nullptr || info == nullptr || handle == nullptr) return MI_ERR_NULL_PTR;
  SimFramePtr frame;
  {
    // The picture is taken out under the lock, then scaled and registered without it, so delivery
    // is not held up by the scaler.
    std::lock_guard<std::mutex> guard(graph_lock);
    if (!sys_ready) return MI_ERR_NOT_READY;
    auto queue = queues.find(SimPortOf(*port));
    if (queue == queues.end() || queue->second.kept.empty()) return MI_ERR_NOBUF;
    frame = queue->second.kept.front();
    queue->second.kept.pop_front();
  }
  // The program sees the picture at the size it set for the port.
  SimFramePtr shown = AtNominalSize(frame);
  size_t size = shown->data.size();
  // The bytes are registered with the simulated media memory, so the physical address can be
  // mapped by MI_SYS_Mmap while the picture is lent.
  MI_PHY phy = SimMemRegister(shown->data.data(), size);
  *info = MI_SYS_BufInfo_t{};
  info->u64Pts = shown->pts;
  info->eBufType = E_MI_SYS_BUFDATA_FRAME;
  MI_SYS_FrameData_t& data = info->stFrameData;
  data.ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
  data.u16Width = static_cast<MI_U16>(shown->width);
  data.u16Height = static_cast<MI_U16>(shown->height);
  data.pVirAddr[0] = shown->Y();
  data.pVirAddr[1] = shown->UV();
  data.phyAddr[0] = phy;
  // NV12 layout with stride equal to width: the chroma plane starts right after the luma plane.
  // For example, at 640x480 it starts at phy + 307200.
  data.phyAddr[1] = phy + static_cast<MI_PHY>(shown->width) * shown->height;
  data.u32Stride[0] = static_cast<MI_U32>(shown->width);
  data.u32Stride[1] = static_cast<MI_U32>(shown->width);
  data.u32BufSize = static_cast<MI_U32>(size);
  // A second lock, for the handle counter and the lent table only.
  std::lock_guard<std::mutex> guard(graph_lock);
  *handle = next_handle++;
  if (next_handle == 0) next_handle = 1;
  lent[*handle] = Lent{shown, phy};
  return MI_SUCCESS;
}

MI_S32 MI_SYS_ChnOutputPortPutBuf(MI_SYS_BUF_HANDLE handle) {
  Lent given_back;
  {
    std::lock_guard<std::mutex> guard(graph_lock);
    auto found = lent.find(handle);
    // An unknown handle, or one given back twice, is rejected.
    if (found == lent.end()) return MI_ERR_ILLEGAL_PARAM;
    given_back = found->second;
    lent.erase(found);
  }
  // given_back still holds the picture here, so its bytes stay alive until they are unregistered.
  SimMemUnregister(given_back.phy);
  return MI_SUCCESS;
}

// heap_name is ignored. Address 0 from SimMemAlloc means the allocation failed.
MI_S32 MI_SYS_MMA_Alloc(const char* heap_name, MI_U32 size, MI_PHY* phy) {
  (void)heap_name;
  if (phy == nullptr) return MI_ERR_NULL_PTR;
  if (size == 0) return MI_ERR_ILLEGAL_PARAM;
  MI_PHY address = SimMemAlloc(size);
  if (address == 0) return MI_ERR_NOMEM;
  *phy = address;
  return MI_SUCCESS;
}

// SimMemFree returns 0 for an address it knows. Any other result is reported as an illegal
// parameter.
MI_S32 MI_SYS_MMA_Free(MI_PHY phy) { return SimMemFree(phy) == 0 ? MI_SUCCESS : MI_ERR_ILLEGAL_PARAM; }

// Succeeds only if SimMemLookup finds phy..phy+size inside a registered or allocated block. The
// cached flag makes no difference.
MI_S32 MI_SYS_Mmap(MI_PHY phy, MI_U32 size, void** virt, MI_BOOL cached) {
  (void)cached;
  if (virt == nullptr) return MI_ERR_NULL_PTR;
  void* memory = SimMemLookup(phy, size);
  if (memory == nullptr) return MI_ERR_ILLEGAL_PARAM;
  *virt = memory;
  return MI_SUCCESS;
}

// Nothing is unmapped: media memory stays valid until it is freed or unregistered. Only null is
// rejected.
MI_S32 MI_SYS_Munmap(void* virt, MI_U32 size) {
  (void)size;
  return virt ? MI_SUCCESS : MI_ERR_NULL_PTR;
}

// Host memory needs no cache maintenance, so only null is rejected.
MI_S32 MI_SYS_FlushInvCache(void* virt, MI_U32 size) {
  (void)size;
  return virt ? MI_SUCCESS : MI_ERR_NULL_PTR;
}
