// Before every test of this program the simulated board starts as after a
// boot: the media system's exit puts every simulated SoC module back to its
// power-on state (channels destroyed, bindings gone, the sensor's and the
// encoders' threads ended), no kernel module is loaded, and the simulated
// shell forgets its answers. So
// the tests pass run whole as well as one per process.
#include <gtest/gtest.h>

#include "TestRoot.h"
#include "mi/mi_ao.h"
#include "mi/mi_sys.h"
#include "mi/mi_vpe.h"
#include "platform/HostControl.h"

namespace {
class SimReset : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    MI_SYS_Exit();
    Plat_ShellClearAnswers();
    Plat_UnloadAllModules();
  }
};

const bool kInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new SimReset);
  return true;
}();
}  // namespace

// What one test set up on the SoC, the next does not find.
TEST(SimReset, TheMediaSystemsExitPowersTheModulesOff) {
  ASSERT_TRUE(kInstalled);
  TestRoot root;
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  MI_VPE_ChannelAttr_t channel{};
  channel.u16MaxW = 1920;
  channel.u16MaxH = 1080;
  ASSERT_EQ(MI_VPE_CreateChannel(0, &channel), MI_SUCCESS);
  ASSERT_EQ(MI_AO_Enable(0), MI_SUCCESS);
  ASSERT_EQ(MI_AO_SetVolume(0, 7), MI_SUCCESS);

  ASSERT_EQ(MI_SYS_Exit(), MI_SUCCESS);
  EXPECT_EQ(MI_VPE_CreateChannel(0, &channel), MI_ERR_NOT_READY);  // the system is down
  ASSERT_EQ(MI_SYS_Init(), MI_SUCCESS);
  EXPECT_EQ(MI_VPE_CreateChannel(0, &channel), MI_SUCCESS);  // no channel left over
  MI_S32 volume = 99;
  EXPECT_EQ(MI_AO_GetVolume(0, &volume), MI_AO_ERR_NOT_ENABLED);
  ASSERT_EQ(MI_AO_Enable(0), MI_SUCCESS);
  ASSERT_EQ(MI_AO_GetVolume(0, &volume), MI_SUCCESS);
  EXPECT_EQ(volume, 0);
  EXPECT_EQ(MI_SYS_Exit(), MI_SUCCESS);
}
