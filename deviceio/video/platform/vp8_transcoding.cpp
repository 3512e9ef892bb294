// The VP8 half of the transcoding session, with libvpx.
#include <cstring>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "deviceio/video/platform/transcoding_session.h"
#include "deviceio/video/video_format.h"
#include "runtime/debug.h"

#define SHELL_LOG(...) Debug::Instance()->printf(__VA_ARGS__)

// Meant for key frames only, as other frames have no start code at this place. The mask removes
// the two scaling bits above each 14-bit value: bytes 80 42 read as 0x4280 and give 0x0280, which
// is 640.
bool vp8_key_frame_size(const uint8_t* f, size_t length, int* w, int* h)
{
    // 3-byte frame tag, start code 9d 01 2a, then 14-bit width and height.
    if (length < 10 || f[3] != 0x9d || f[4] != 0x01 || f[5] != 0x2a) return false;
    *w = (f[6] | f[7] << 8) & 0x3FFF;
    *h = (f[8] | f[9] << 8) & 0x3FFF;
    return true;
}

// Follows the same loss rules as H264Decode: a key frame clears the count, and any failure raises
// it so that inter frames wait for the next key frame.
void TranscodingSession::VpxDecode(const uint8_t* frame, size_t length, uint32_t timestamp, int duration, int diff)
{
    if (!frame || length == 0) {
        RaiseLoss();
        return;
    }
    AddLoss(diff);
    // Read before a key frame clears the count, so the result still carries the loss that came
    // before it.
    int16_t recorded = sequenceDiff;
    // In the VP8 frame tag the lowest bit is 0 for a key frame and 1 for an inter frame.
    bool key = (frame[0] & 1) == 0;
    if (key) {
        int w = 0, h = 0;
        // The size is checked before the library allocates for it.
        if (!vp8_key_frame_size(frame, length, &w, &h) || (int64_t)w * h > VIDEO_MAX_PIXELS || w == 0 || h == 0) {
            SHELL_LOG("VPX: vpx_codec_decode transcoding failed");
            RaiseLoss();
            DeliverEmpty(timestamp, duration, recorded);
            return;
        }
        // Cleared only after the size check, so a rejected key frame leaves decoding blocked.
        sequenceDiff = 0;
    }
    // Inter frames are not decoded after a loss until a key frame arrives.
    if (sequenceDiff != 0) {
        RaiseLoss();
        return;
    }
    if (!vpxDecoderInitialized) return;
    if (vpx_codec_decode(vpxDecoder, frame, (unsigned)length, nullptr, 0) != VPX_CODEC_OK) {
        SHELL_LOG("VPX: vpx_codec_decode transcoding failed");
        RaiseLoss();
        DeliverEmpty(timestamp, duration, recorded);
        return;
    }
    vpx_codec_iter_t iter = nullptr;
    while (vpx_image_t* img = vpx_codec_get_frame(vpxDecoder, &iter)) {
        // The planes belong to the decoder and last only until its next call, so DeliverPicture
        // copies them out. d_w and d_h are the visible size; the strides may be larger.
        const uint8_t* planes[3] = {img->planes[0], img->planes[1], img->planes[2]};
        int strides[3] = {img->stride[0], img->stride[1], img->stride[2]};
        DeliverPicture(timestamp, duration, recorded, planes, strides, (int)img->d_w, (int)img->d_h, key ? 1 : 0);
    }
}

// Leaves the context struct allocated, so EncodeVPX can initialise it again for a new size; Stop
// deletes it.
void TranscodingSession::DestroyVpxEncoder()
{
    if (vpxEncoderInitialized && vpx_codec_destroy(vpxEncoder) != VPX_CODEC_OK)
        SHELL_LOG("VPX: vpx_codec_destroy transcoding failed");
    vpxEncoderInitialized = false;
}

// Encodes one planar 4:2:0 frame. In flags, bit 0 asks for a key frame, bit 1 selects screen mode,
// bit 2 allows unchanged blocks to be skipped, bits 4 to 9 and 10 to 15 hold the lowest and
// highest quantizer, and the bits from 16 up the bitrate.
void TranscodingSession::EncodeVPX(const uint8_t* frame, size_t length, uint32_t timestamp, int duration, int diff,
                                   int w, int h, int stride, int flags)
{
    if (!vpxEncoder || !vpxEncoderCfg) return;
    // Presentation times in the 90 kHz clock of the timestamps, so that the
    // rate control sees the camera's real frame rate.
    int64_t previous = encodingTimestamp;
    encodingTimestamp += (int32_t)(timestamp - (uint32_t)encodingTimestamp);
    // A lowest quantizer of 4 and a highest of 40 arrive as 4 << 4 = 64 and 40 << 10 = 40960.
    int qmin = flags >> 4 & 0x3F, qmax = flags >> 10 & 0x3F;
    if (w != width || h != height) {
        // Stored first, so after a failed set-up further frames of this size stop at the
        // vpxEncoderInitialized test instead of trying again.
        width = w;
        height = h;
        DestroyVpxEncoder();
        vpx_codec_enc_cfg_t* cfg = vpxEncoderCfg;
        vpx_codec_err_t res = vpx_codec_enc_config_default(vpx_codec_vp8_cx(), cfg, 0);
        if (res != VPX_CODEC_OK) {
            SHELL_LOG("VideoEncoderVPX(%u)::Initialize Failed to get default codec config res=%d", (unsigned)id,
                      (int)res);
            return;
        }
        // Mode and bitrate are read only during set-up; on later frames of the same size a change
        // in these bits has no effect.
        vpxScreenMode = (flags & 2) != 0;
        // The cast comes first so that a bitrate with its top bit set is not sign-extended by the
        // shift.
        unsigned bitrate = (unsigned)flags >> 16;
        cfg->g_w = (unsigned)w;
        cfg->g_h = (unsigned)h;
        cfg->g_timebase.num = 1;
        cfg->g_timebase.den = 90000;
        // libvpx takes kilobits per second; a quarter is added, so 500 becomes 625.
        cfg->rc_target_bitrate = bitrate + bitrate / 4;
        cfg->g_pass = VPX_RC_ONE_PASS;
        // With no look-ahead the packet for a frame comes out in the same call that encodes it.
        cfg->g_lag_in_frames = 0;
        // A threshold of 0 turns off frame dropping by the rate control, and the next line keeps
        // it from changing the coded size.
        cfg->rc_dropframe_thresh = 0;
        cfg->rc_resize_allowed = 0;
        cfg->g_profile = 0;
        cfg->kf_mode = VPX_KF_AUTO;
        cfg->g_error_resilient = 1;
        if (!vpxScreenMode) {
            cfg->rc_end_usage = VPX_VBR;
            // Equal distances give a fixed key frame interval of 300 frames, besides the ones
            // asked for by flag.
            cfg->kf_min_dist = cfg->kf_max_dist = 300;
        }
        else {
            cfg->rc_end_usage = VPX_CBR;
            cfg->rc_undershoot_pct = 100;
            cfg->rc_overshoot_pct = 15;
            // The buffer sizes are in milliseconds of data at the target bitrate.
            cfg->rc_buf_sz = 1000;
            cfg->rc_buf_initial_sz = 500;
            cfg->rc_buf_optimal_sz = 600;
        }
        cfg->rc_min_quantizer = (unsigned)qmin;
        cfg->rc_max_quantizer = (unsigned)qmax;
        res = vpx_codec_enc_init(vpxEncoder, vpx_codec_vp8_cx(), cfg, 0);
        if (res != VPX_CODEC_OK) {
            SHELL_LOG("VideoEncoderVPX(%u)::Initialize Failed to initialize encoder. Res=%d", (unsigned)id, (int)res);
            return;
        }
        vpxEncoderInitialized = true;
        // A refused setting is logged and the encoder is used without it.
        auto control = [&](int id_, int value, const char* text) {
            vpx_codec_err_t r = vpx_codec_control_(vpxEncoder, id_, value);
            if (r != VPX_CODEC_OK) SHELL_LOG(text, (unsigned)id, (int)r);
        };
        control(VP8E_SET_CPUUSED, vpxScreenMode ? 8 : 0, "VideoEncoderVPX(%u)::VPX VP8E_SET_CPUUSED %d");
        if (!vpxScreenMode && w <= 640) control(VP8E_SET_SHARPNESS, 0, "VideoEncoderVPX(%u)::VPX VP8E_SET_SHARPNESS %d");
        control(VP8E_SET_NOISE_SENSITIVITY, (!vpxScreenMode && w <= 640) ? 4 : 0,
                "VideoEncoderVPX(%u)::VPX VP8E_SET_NOISE_SENSITIVITY %d");
        control(VP8E_SET_STATIC_THRESHOLD, vpxScreenMode ? 100 : 1,
                "VideoEncoderVPX(%u)::VPX VP8E_SET_STATIC_THRESHOLD %d");
        control(VP8E_SET_SCREEN_CONTENT_MODE, vpxScreenMode ? 1 : 0,
                "VideoEncoderVPX(%u)::VPX VP8E_SET_SCREEN_CONTENT_MODE %d");
        if (vpxScreenMode) {
            // Partial blocks count as whole ones: 640 x 360 has 40 columns and 23 rows, so 920
            // blocks, and the map is rounded up to 1024 bytes.
            size_t blocks = (size_t)((h + 15) / 16) * ((w + 15) / 16);
            size_t size = 1;
            while (size < blocks) size <<= 1;
            if (activeMap.size() < size) activeMap.resize(size);
            lastVideoFrameLength = 0;   // the first frame is coded whole
        }
    }
    if (!vpxEncoderInitialized) return;
    if (vpxScreenMode) {
        unsigned rows = (unsigned)(h + 15) / 16, cols = (unsigned)(w + 15) / 16;
        // The comparison uses the same offsets in both frames, so it needs a previous frame of
        // equal length and stride. For a requested key frame all blocks are marked active, as it
        // must not lean on earlier content.
        bool changedOnly = (flags & 4) && !(flags & 1) && lastVideoFrameLength == length && lastStride == stride;
        if (changedOnly)
            vp8_active_map(activeMap.data(), frame, lastVideoFrame.data(), w, h, stride);
        else
            memset(activeMap.data(), 1, (size_t)rows * cols);
        vpx_active_map_t map{activeMap.data(), rows, cols};
        vpx_codec_err_t r = vpx_codec_control_(vpxEncoder, VP8E_SET_ACTIVEMAP, &map);
        if (r != VPX_CODEC_OK)
            SHELL_LOG("VideoEncoderVPX(%u)::EncodeSample Failed to set active map error=%d", (unsigned)id, (int)r);
        // The previous frame is kept at its full length, whatever its stride.
        if (lastVideoFrame.size() < length) lastVideoFrame.resize(length);
        // Must follow the comparison above, which still needs the old content. The copy is made
        // for every screen frame, so the next one is compared with its direct predecessor.
        memcpy(lastVideoFrame.data(), frame, length);
        lastVideoFrameLength = length;
        lastStride = stride;
        // The encoder is reconfigured only when the limits really change; vpxEncoderCfg remembers
        // the last ones given.
        if ((unsigned)qmin != vpxEncoderCfg->rc_min_quantizer || (unsigned)qmax != vpxEncoderCfg->rc_max_quantizer) {
            vpxEncoderCfg->rc_min_quantizer = (unsigned)qmin;
            vpxEncoderCfg->rc_max_quantizer = (unsigned)qmax;
            r = vpx_codec_enc_config_set(vpxEncoder, vpxEncoderCfg);
            if (r != VPX_CODEC_OK)
                SHELL_LOG("VideoEncoderVPX(%u)::EncodeSample vpx_codec_enc_config_set error=%d", (unsigned)id,
                          (int)r);
        }
    }
    vpx_image_t img;
    // Wrapping allocates no pixel memory, so the image needs no free. The planes and strides it
    // works out assume rows without padding and are replaced below.
    vpx_img_wrap(&img, VPX_IMG_FMT_I420, (unsigned)w, (unsigned)h, 1, const_cast<uint8_t*>(frame));
    img.planes[0] = const_cast<uint8_t*>(frame);
    img.stride[0] = stride;
    // The same layout as in vp8_active_map: with stride 640 and height 480, U starts at 307200 and
    // V at 384000.
    img.planes[1] = img.planes[0] + (size_t)stride * h;
    img.planes[2] = img.planes[1] + (size_t)(stride / 2) * (h / 2);
    img.stride[1] = img.stride[2] = stride / 2;
    // A given duration wins, then the distance from the previous frame if it is under one second:
    // 12000 to 15000 gives 3000. The default also covers a time that did not advance, as a zero
    // duration is not valid for the encoder.
    unsigned long frameDuration = 9000;   // 100 ms when the caller gives none
    if (duration > 0)
        frameDuration = (unsigned long)duration;
    else if (encodingTimestamp > previous && encodingTimestamp - previous < 90000)
        frameDuration = (unsigned long)(encodingTimestamp - previous);
    // Stores the caller's duration even when it is 0, so the result reports that and not the value
    // worked out above.
    Remember(encodingTimestamp, duration, (int16_t)diff);
    vpx_codec_err_t r = vpx_codec_encode(vpxEncoder, &img, encodingTimestamp, frameDuration,
                                         (flags & 1) ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
    if (r != VPX_CODEC_OK)
        SHELL_LOG("vpx_codec_encode encoding failed %d %d %d %d %08x", (int)r, w, h, stride, (unsigned)flags);
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(vpxEncoder, &iter)) {
        // The encoder can also return other kinds of packet, such as statistics, which hold no
        // frame data.
        if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
        FrameRecord rec = Recall(pkt->data.frame.pts);
        // The packet's memory belongs to the encoder until its next call; Deliver copies it in
        // time.
        Deliver((uint32_t)rec.pts, rec.duration, rec.sequenceDiff, (const uint8_t*)pkt->data.frame.buf,
                pkt->data.frame.sz, w, h, w, (pkt->data.frame.flags & VPX_FRAME_IS_KEY) ? 1 : 0);
    }
}

// Marks the 16 x 16 blocks in which the new frame differs from the previous
// one, luma then both chroma planes, rows by the stride.
void vp8_active_map(uint8_t* map, const uint8_t* cur, const uint8_t* prev, int w, int h, int stride)
{
    int rows = (h + 15) / 16, cols = (w + 15) / 16;
    memset(map, 0, (size_t)rows * cols);
    auto compare = [&](const uint8_t* a, const uint8_t* b, int planeStride, int bx, int by, int block, int pw,
                       int ph) {
        // Blocks at the right and bottom edges are cut to the plane: with a width of 650, column
        // 40 starts at 640 and compares 10 bytes. Padding beyond the width is therefore never
        // compared.
        int x0 = bx * block, y0 = by * block;
        int bw = pw - x0 < block ? pw - x0 : block;
        int bh = ph - y0 < block ? ph - y0 : block;
        // A chroma block can fall outside its plane: a width of 17 gives two columns, but chroma
        // is 8 wide and the second block starts at 8.
        if (bw <= 0 || bh <= 0) return false;
        for (int y = 0; y < bh; y++) {
            size_t off = (size_t)(y0 + y) * planeStride + x0;
            if (memcmp(a + off, b + off, (size_t)bw) != 0) return true;
        }
        return false;
    };
    for (int by = 0; by < rows; by++)
        for (int bx = 0; bx < cols; bx++)
            if (compare(cur, prev, stride, bx, by, 16, w, h)) map[by * cols + bx] = 1;
    // Chroma follows luma directly, with half the stride and half the rows.
    size_t uOff = (size_t)stride * h;
    size_t vOff = uOff + (size_t)(stride / 2) * (h / 2);
    // An 8 x 8 chroma block covers the same area as a 16 x 16 luma block, so the same map index
    // applies. Blocks already marked by luma or U are not compared again.
    for (size_t off : {uOff, vOff})
        for (int by = 0; by < rows; by++)
            for (int bx = 0; bx < cols; bx++)
                if (!map[by * cols + bx] && compare(cur + off, prev + off, stride / 2, bx, by, 8, w / 2, h / 2))
                    map[by * cols + bx] = 1;
}
