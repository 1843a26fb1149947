// The device calls the simulated audio input and output share.
#include "SimAudioDevice.h"

// Only device 0 exists. Any other id gets this side's own invalid-device code.
MI_S32 SimAudioDevice::CheckDevice(MI_AUDIO_DEV dev_id) const {
  return dev_id == 0 ? MI_SUCCESS : errors_.invalid_devid;
}

// The device is checked first, so a call with both a bad device and a bad channel reports the
// device error.
MI_S32 SimAudioDevice::CheckChannel(MI_AUDIO_DEV dev_id, MI_S32 chn) const {
  if (dev_id != 0) return errors_.invalid_devid;
  return chn == 0 ? MI_SUCCESS : errors_.invalid_chnid;
}

MI_S32 SimAudioDevice::StoreAttr(const MI_AUDIO_Attr_t& new_attr) {
  std::lock_guard<std::mutex> guard(lock);
  // Attributes change only while the device is disabled. No device id is checked here, so callers
  // check it first.
  if (enabled) return errors_.not_perm;
  attr = new_attr;
  return MI_SUCCESS;
}

MI_S32 SimAudioDevice::GetPubAttr(MI_AUDIO_DEV dev_id, MI_AUDIO_Attr_t* out) {
  if (MI_S32 result = CheckDevice(dev_id)) return result;
  if (out == nullptr) return errors_.null_ptr;
  std::lock_guard<std::mutex> guard(lock);
  *out = attr;
  return MI_SUCCESS;
}

MI_S32 SimAudioDevice::Enable(MI_AUDIO_DEV dev_id) {
  if (MI_S32 result = CheckDevice(dev_id)) return result;
  std::lock_guard<std::mutex> guard(lock);
  enabled = true;
  return MI_SUCCESS;
}

MI_S32 SimAudioDevice::Disable(MI_AUDIO_DEV dev_id) {
  if (MI_S32 result = CheckDevice(dev_id)) return result;
  std::lock_guard<std::mutex> guard(lock);
  // StopChannel runs with the lock held, as it requires. It bumps the generation and wakes waiters
  // before the device is turned off.
  StopChannel();
  enabled = false;
  return MI_SUCCESS;
}

// Unlike Disable, this checks no device id, and it also restores the power-on attributes.
void SimAudioDevice::PowerOn() {
  std::lock_guard<std::mutex> guard(lock);
  StopChannel();
  enabled = false;
  attr = kPowerOnAttr;
}

void SimAudioDevice::StopChannel() {
  channel_enabled = false;
  // A waiter that kept the generation it saw can tell that a stop happened, even if the channel
  // was enabled again before it woke.
  ++generation;
  changed.notify_all();
}
