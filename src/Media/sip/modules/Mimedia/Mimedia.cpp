// Registration of the Mimedia module's parts with the SIP stack.
#include "Mimedia.h"

#include "Common/CustomerConfig.h"
#include "Media/sip/SIPCall.h"
#include "MimediaPrivate.h"

int Mimedia_Init() {
  MimediaPlayerRegister();
  MimediaAudSrcRegister();
  MimediaVidSrcRegister();
  MimediaVidDispRegister();
  // A nonzero video_code_type selects the H.265 codec, otherwise the two H.264 records;
  // Mimedia_VidCodec_update repeats this choice under the stack's lock.
  MimediaCodecsRegister(GetCustomerConfig()->video_code_type != 0);
  return 0;
}

int Mimedia_VidCodec_update() {
  if (!SIP_IsRunning()) return -1;
  sipua_thread_enter();
  MimediaCodecsRegister(GetCustomerConfig()->video_code_type != 0);
  sipua_thread_leave();
  return 0;
}
