// Encoder (VENC) part of the SoC media interface: H.264, H.265 and JPEG
// channels fed from a bound VPE port. Every stream packet holds one access
// unit; an IDR access unit carries the parameter sets in front of its slice.
#pragma once

#include "mi_common.h"
#include "mi_sys.h"

#define MI_VENC_MAX_CHN 16

typedef MI_U32 MI_VENC_CHN;

typedef enum {
  E_MI_VENC_MODTYPE_H264E = 2,
  E_MI_VENC_MODTYPE_H265E = 3,
  E_MI_VENC_MODTYPE_JPEGE = 4,
} MI_VENC_ModType_e;

typedef enum {
  E_MI_VENC_RC_MODE_H264CBR = 1,
  E_MI_VENC_RC_MODE_H264VBR = 2,
  E_MI_VENC_RC_MODE_H264FIXQP = 3,
  E_MI_VENC_RC_MODE_H264AVBR = 5,
  E_MI_VENC_RC_MODE_MJPEGCBR = 6,
  E_MI_VENC_RC_MODE_MJPEGFIXQP = 7,
  E_MI_VENC_RC_MODE_H265CBR = 8,
  E_MI_VENC_RC_MODE_H265VBR = 9,
  E_MI_VENC_RC_MODE_H265FIXQP = 10,
  E_MI_VENC_RC_MODE_H265AVBR = 11,
} MI_VENC_RcMode_e;

typedef struct {
  MI_U32 u32MaxPicWidth;
  MI_U32 u32MaxPicHeight;
  MI_U32 u32BufSize;
  MI_U32 u32Profile;
  MI_BOOL bByFrame;
  MI_U32 u32PicWidth;
  MI_U32 u32PicHeight;
  MI_U32 u32BFrameNum;  // this encoder makes no B-frames; the field is accepted
  MI_U32 u32RefNum;
} MI_VENC_AttrH26x_t;

typedef struct {
  MI_U32 u32MaxPicWidth;
  MI_U32 u32MaxPicHeight;
  MI_U32 u32BufSize;
  MI_BOOL bByFrame;
  MI_U32 u32PicWidth;
  MI_U32 u32PicHeight;
} MI_VENC_AttrJpeg_t;

typedef struct {
  MI_VENC_ModType_e eType;
  union {
    MI_VENC_AttrH26x_t stAttrH264e;
    MI_VENC_AttrH26x_t stAttrH265e;
    MI_VENC_AttrJpeg_t stAttrJpeg;
  };
} MI_VENC_Attr_t;

// Average-bit-rate control; u32MaxBitRate in kbit/s, u32StatTime in seconds.
typedef struct {
  MI_U32 u32Gop;
  MI_U32 u32StatTime;
  MI_U32 u32SrcFrmRateNum;
  MI_U32 u32SrcFrmRateDen;
  MI_U32 u32MaxBitRate;
  MI_U32 u32MaxQp;
  MI_U32 u32MinQp;
} MI_VENC_AttrAvbr_t;

typedef struct {
  MI_U32 u32SrcFrmRateNum;
  MI_U32 u32SrcFrmRateDen;
  MI_U32 u32Qfactor;  // 1..100
} MI_VENC_AttrMjpegFixQp_t;

typedef struct {
  MI_VENC_RcMode_e eRcMode;
  union {
    MI_VENC_AttrAvbr_t stAttrH264Avbr;
    MI_VENC_AttrAvbr_t stAttrH265Avbr;
    MI_VENC_AttrMjpegFixQp_t stAttrMjpegFixQp;
  };
} MI_VENC_RcAttr_t;

typedef struct {
  MI_VENC_Attr_t stVeAttr;
  MI_VENC_RcAttr_t stRcAttr;
} MI_VENC_ChnAttr_t;

typedef enum {
  E_MI_VENC_INPUT_MODE_NORMAL_FRMBASE = 0,
  E_MI_VENC_INPUT_MODE_RING_ONE_FRM = 1,
} MI_VENC_InputSrcBufferMode_e;

typedef struct {
  MI_VENC_InputSrcBufferMode_e eInputSrcBufferMode;
} MI_VENC_InputSourceConfig_t;

typedef struct {
  MI_U8 au8YQt[64];
  MI_U8 au8CbCrQt[64];
  MI_U32 u32McuPerEcs;
  MI_U32 u32Qfactor;
} MI_VENC_ParamJpeg_t;

// NAL unit type of a packet's picture: H.264 5 IDR, 1 P; H.265 19 IDR, 1 P.
typedef enum {
  E_MI_VENC_H264E_NALU_PSLICE = 1,
  E_MI_VENC_H264E_NALU_ISLICE = 5,
} MI_VENC_H264eNaluType_e;

typedef enum {
  E_MI_VENC_H265E_NALU_PSLICE = 1,
  E_MI_VENC_H265E_NALU_ISLICE = 19,
} MI_VENC_H265eNaluType_e;

typedef enum {
  E_MI_VENC_JPEGE_PACK_ECS = 5,
} MI_VENC_JpegePackType_e;

typedef union {
  MI_VENC_H264eNaluType_e eH264EType;
  MI_VENC_H265eNaluType_e eH265EType;
  MI_VENC_JpegePackType_e eJPEGEType;
} MI_VENC_DataType_t;

typedef struct {
  MI_PHY phyAddr;
  MI_U8* pu8Addr;
  MI_U32 u32Len;
  MI_U64 u64PTS;  // capture time in microseconds
  MI_BOOL bFrameEnd;
  MI_VENC_DataType_t stDataType;
  MI_U32 u32Offset;
} MI_VENC_Pack_t;

// Before MI_VENC_GetStream: pstPack points at an array of u32PackCount
// entries; afterwards u32PackCount holds the packets filled in.
typedef struct {
  MI_VENC_Pack_t* pstPack;
  MI_U32 u32PackCount;
  MI_U32 u32Seq;
} MI_VENC_Stream_t;

typedef struct {
  MI_U32 u32LeftPics;
  MI_U32 u32LeftStreamBytes;
  MI_U32 u32LeftStreamFrames;
  MI_U32 u32CurPacks;
} MI_VENC_ChnStat_t;

#ifdef __cplusplus
extern "C" {
#endif

MI_S32 MI_VENC_CreateChn(MI_VENC_CHN chn, const MI_VENC_ChnAttr_t* attr);
MI_S32 MI_VENC_DestroyChn(MI_VENC_CHN chn);
MI_S32 MI_VENC_StartRecvPic(MI_VENC_CHN chn);
MI_S32 MI_VENC_StopRecvPic(MI_VENC_CHN chn);
// The encoder device of a channel, for binding it.
MI_S32 MI_VENC_GetChnDevid(MI_VENC_CHN chn, MI_U32* device);
MI_S32 MI_VENC_SetInputSourceConfig(MI_VENC_CHN chn, const MI_VENC_InputSourceConfig_t* config);
MI_S32 MI_VENC_GetJpegParam(MI_VENC_CHN chn, MI_VENC_ParamJpeg_t* param);
MI_S32 MI_VENC_SetJpegParam(MI_VENC_CHN chn, const MI_VENC_ParamJpeg_t* param);
// A descriptor that polls readable while the channel holds stream packets; it
// belongs to the channel (valid until the channel is destroyed). -1 when the channel does not exist.
MI_S32 MI_VENC_GetFd(MI_VENC_CHN chn);
MI_S32 MI_VENC_CloseFd(MI_VENC_CHN chn);
MI_S32 MI_VENC_Query(MI_VENC_CHN chn, MI_VENC_ChnStat_t* stat);
// Takes the next access unit, waiting up to timeout_ms (-1: no limit).
// The packet data stay valid until MI_VENC_ReleaseStream.
MI_S32 MI_VENC_GetStream(MI_VENC_CHN chn, MI_VENC_Stream_t* stream, MI_S32 timeout_ms);
MI_S32 MI_VENC_ReleaseStream(MI_VENC_CHN chn, MI_VENC_Stream_t* stream);
// The next picture is encoded as an IDR (with its parameter sets).
MI_S32 MI_VENC_RequestIdr(MI_VENC_CHN chn, MI_BOOL instant);

#ifdef __cplusplus
}
#endif
