// Conversion of packed camera and screen pictures to planar YUV 4:2:0 and
// shrunk copies of packed pictures. Plain functions without state; they
// allocate nothing and run on the caller's thread.
//
// Planar output with destination stride S (at least the width): luma rows S
// bytes apart from the start, the U plane at S x height and the V plane
// (S / 2) x (height / 2) bytes after it, chroma rows S / 2 bytes apart.
// Each chroma row holds (width + 1) / 2 samples, or S / 2 when that is fewer.
// Rows are converted in pairs; with an odd height the last row is left.
#pragma once

#include <cstdint>

void convert_bgrx_to_i420(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int width, int height);
void convert_xrgb_to_i420(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int width, int height);
void convert_rgbx_to_i420(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int width, int height);
void convert_yuyv_to_i420(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int width, int height);

// Integer decimation with centre cropping: every xs-th pixel of every ys-th
// row, the excess cut evenly from both sides.
void copy_scaled_pairs(uint8_t* dst, int dstStride, int dstWidth, int dstHeight, const uint8_t* src, int srcStride,
                       int srcWidth, int srcHeight);
void copy_scaled_rgb24(uint8_t* dst, int dstStride, int dstWidth, int dstHeight, const uint8_t* src, int srcStride,
                       int srcWidth, int srcHeight);
