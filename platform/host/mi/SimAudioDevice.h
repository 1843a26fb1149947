// What the simulated audio input and output have in common: one device 0
// with one channel 0, attributes that change only while the device is
// disabled, and a generation count that callers waiting on the channel watch
// to learn that it stopped. Each side gives its own error codes.
#pragma once

#include <condition_variable>
#include <mutex>

#include "mi/mi_audio.h"

struct SimAudioErrors {
  MI_S32 invalid_devid;
  MI_S32 invalid_chnid;
  MI_S32 null_ptr;
  MI_S32 not_perm;
};

class SimAudioDevice {
 public:
  explicit SimAudioDevice(const SimAudioErrors& errors) : errors_(errors) {}
  virtual ~SimAudioDevice() = default;
  SimAudioDevice(const SimAudioDevice&) = delete;
  SimAudioDevice& operator=(const SimAudioDevice&) = delete;

  MI_S32 CheckDevice(MI_AUDIO_DEV dev_id) const;
  MI_S32 CheckChannel(MI_AUDIO_DEV dev_id, MI_S32 chn) const;

  // The attribute calls and the device switch, checks included.
  MI_S32 StoreAttr(const MI_AUDIO_Attr_t& attr);
  MI_S32 GetPubAttr(MI_AUDIO_DEV dev_id, MI_AUDIO_Attr_t* attr);
  MI_S32 Enable(MI_AUDIO_DEV dev_id);
  MI_S32 Disable(MI_AUDIO_DEV dev_id);

  // Under the lock: ends the channel and wakes every waiting caller.
  virtual void StopChannel();
  // Channel and device off, power-on attributes.
  virtual void PowerOn();

  std::mutex lock;
  std::condition_variable changed;
  // Power-on attributes: 8000 Hz, 16 bit, mono, 320 samples a frame.
  static constexpr MI_AUDIO_Attr_t kPowerOnAttr{E_MI_AUDIO_SAMPLE_RATE_8000,
                                                E_MI_AUDIO_BIT_WIDTH_16,
                                                E_MI_AUDIO_MODE_I2S_MASTER,
                                                E_MI_AUDIO_SOUND_MODE_MONO,
                                                6,
                                                320,
                                                1,
                                                1};
  MI_AUDIO_Attr_t attr = kPowerOnAttr;
  bool enabled = false;
  bool channel_enabled = false;
  unsigned generation = 0;  // bumped when the channel stops

 private:
  const SimAudioErrors errors_;
};
