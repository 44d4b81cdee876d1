// 2-D convolution with stride 1 (any filter size, dilation and channel counts).
// A work item computes COLUMNS_PER_ITEM adjacent pixels of one row, all output channels
// at once: output channels in vectors of VECTOR_WIDTH, so one input value loaded feeds
// every output channel of its pixel, and each weight vector loaded serves every pixel.
// The channel counts and the filter size are compile-time numbers; the small loops are
// unrolled so the sums stay in registers.
// With a second input (INPUT_CHANNELS_2 > 0) the layer reads the concatenation of its two
// inputs, the channels of `in` first, without that concatenation ever being written.
// Weights, laid out by the host: ((ky*FW + kx)*C + c)*G*VECTOR_WIDTH + o for G vectors
// per tap and channel, zero beyond the real output channels; then C zeros (a tap beyond
// the left or right edge reads those instead of a pixel, so the channel loop needs no
// test), padded to whole vectors; then the biases, padded like the weights.
#define CB_CAT_(a, b) a##b
#define CB_CAT(a, b) CB_CAT_(a, b)
#define CB_FLOATV CB_CAT(float, VECTOR_WIDTH)
#define CB_GROUPS ((OUTPUT_CHANNELS + VECTOR_WIDTH - 1) / VECTOR_WIDTH)
#define CB_FIRST (INPUT_CHANNELS_1 - INPUT_CHANNELS_2)  // channels read from `in`
#define CB_UNROLL __attribute__((opencl_unroll_hint))

// The sums of one tap over `count` channels of the pixels src[0 .. COLUMNS_PER_ITEM).
#define CB_ACCUMULATE(src, w, count)                                                                \
  for (int c = 0; c < (count); ++c) {                                                               \
    CB_UNROLL for (int g = 0; g < CB_GROUPS; ++g) {                                                 \
      const CB_FLOATV wv = (w)[c * CB_GROUPS + g];                                                  \
      CB_UNROLL for (int p = 0; p < COLUMNS_PER_ITEM; ++p) sum[p][g] = fma((CB_FLOATV)((src)[p][c]), wv, sum[p][g]); \
    }                                                                                               \
  }

// A tap's pixel pointers into one input row of `channels` channels; beyond the left or right
// edge, the zeros.
#define CB_PIXELS(src, row, channels)                                                               \
  CB_UNROLL for (int p = 0; p < COLUMNS_PER_ITEM; ++p) {                                            \
    const int sx = x0 + p + (kx - HALF_WIDTH_CEIL) * DILATION_RATE;                                 \
    src[p] = sx >= 0 && sx < SOURCE_IMAGE_1_WIDTH ? (row) + sx * (channels) : zeros;                \
  }

__kernel void KERNEL_NAME(__global const float* in,
#if INPUT_CHANNELS_2 > 0
                          __global const float* in2,
#endif
                          __global float* out, __global const CB_FLOATV* weights, __global const float* biases,
                          int inChannels, int outChannels, int imageWidth) {
  const int x0 = get_global_id(0) * COLUMNS_PER_ITEM;
  const int y = get_global_id(1);
  __global const CB_FLOATV* tail = weights + FILTER_HEIGHT * FILTER_WIDTH * INPUT_CHANNELS_1 * CB_GROUPS;
  __global const float* zeros = (__global const float*)tail;
  __global const CB_FLOATV* paddedBiases = tail + (INPUT_CHANNELS_1 + VECTOR_WIDTH - 1) / VECTOR_WIDTH;

  CB_FLOATV sum[COLUMNS_PER_ITEM][CB_GROUPS];
  CB_UNROLL for (int p = 0; p < COLUMNS_PER_ITEM; ++p)
    CB_UNROLL for (int g = 0; g < CB_GROUPS; ++g) sum[p][g] = (CB_FLOATV)(0.0f);

  for (int ky = 0; ky < FILTER_HEIGHT; ++ky) {
    const int sy = y + (ky - HALF_HEIGHT_CEIL) * DILATION_RATE;
    if (sy < 0 || sy >= SOURCE_IMAGE_1_HEIGHT) continue;
    __global const float* row = in + sy * SOURCE_IMAGE_1_WIDTH * CB_FIRST;
#if INPUT_CHANNELS_2 > 0
    __global const float* row2 = in2 + sy * SOURCE_IMAGE_1_WIDTH * INPUT_CHANNELS_2;
#endif
    for (int kx = 0; kx < FILTER_WIDTH; ++kx) {
      __global const float* src[COLUMNS_PER_ITEM];
      CB_PIXELS(src, row, CB_FIRST);
      __global const CB_FLOATV* w = weights + (ky * FILTER_WIDTH + kx) * INPUT_CHANNELS_1 * CB_GROUPS;
      CB_ACCUMULATE(src, w, CB_FIRST);
#if INPUT_CHANNELS_2 > 0
      CB_PIXELS(src, row2, INPUT_CHANNELS_2);
      CB_ACCUMULATE(src, w + CB_FIRST * CB_GROUPS, INPUT_CHANNELS_2);
#endif
    }
  }

  // The last item of a row may reach past its end; those pixels are not written.
#if VECTOR_WIDTH == 4 && COLUMNS_PER_ITEM == 8
  // Up to four output channels: the activation runs on one channel of all eight pixels at
  // once, so a costly one (sigmoid, elu) is evaluated once per channel, not once per pixel.
  float s[COLUMNS_PER_ITEM][VECTOR_WIDTH];
  CB_UNROLL for (int p = 0; p < COLUMNS_PER_ITEM; ++p) vstore4(sum[p][0] + paddedBiases[0], 0, s[p]);
  CB_UNROLL for (int o = 0; o < OUTPUT_CHANNELS; ++o) {
    float t[COLUMNS_PER_ITEM];
    CB_UNROLL for (int p = 0; p < COLUMNS_PER_ITEM; ++p) t[p] = s[p][o];
    float r[COLUMNS_PER_ITEM];
    vstore8(ACTIVATION(vload8(0, t)), 0, r);
    CB_UNROLL for (int p = 0; p < COLUMNS_PER_ITEM; ++p)
      if (x0 + p < imageWidth) out[(y * imageWidth + x0 + p) * OUTPUT_CHANNELS + o] = r[p];
  }
#else
  CB_UNROLL for (int p = 0; p < COLUMNS_PER_ITEM; ++p) {
    if (x0 + p < imageWidth) {
      __global float* dst = out + (y * imageWidth + x0 + p) * OUTPUT_CHANNELS;
      CB_UNROLL for (int g = 0; g < CB_GROUPS; ++g) {
        const CB_FLOATV result = ACTIVATION(sum[p][g] + paddedBiases[g]);
        if ((g + 1) * VECTOR_WIDTH <= OUTPUT_CHANNELS) {
          CB_CAT(vstore, VECTOR_WIDTH)(result, 0, dst + g * VECTOR_WIDTH);
        } else {
          float r[VECTOR_WIDTH];
          CB_CAT(vstore, VECTOR_WIDTH)(result, 0, r);
          CB_UNROLL for (int j = 0; j < VECTOR_WIDTH; ++j)
            if (g * VECTOR_WIDTH + j < OUTPUT_CHANNELS) dst[g * VECTOR_WIDTH + j] = r[j];
        }
      }
    }
  }
#endif
}

#undef CB_CAT_
#undef CB_CAT
#undef CB_FLOATV
#undef CB_GROUPS
#undef CB_FIRST
#undef CB_ACCUMULATE
#undef CB_PIXELS
#undef CB_UNROLL
