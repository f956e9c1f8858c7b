// Channel conversion, resampling and quarter turns of decoded pictures.
#include <algorithm>
#include <cmath>

#include "documents/image.hpp"

namespace orvu::documents {

// A 3-channel picture comes back as a copy. Alpha is blended onto white as (v·a + 255·(255 − a)) /
// 255: black at a = 128 becomes 127.
Image to_rgb(const Image& in) {
  if (in.channels == 3) return in;
  Image out{in.width, in.height, 3, {}};
  size_t n = size_t(in.width) * in.height;
  out.px.resize(n * 3);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = in.px.data() + i * in.channels;
    uint8_t* d = out.px.data() + i * 3;
    if (in.channels == 1) {
      d[0] = d[1] = d[2] = s[0];
    } else if (in.channels == 2 || in.channels == 4) {
      // Laid on opaque white.
      unsigned a = s[in.channels - 1];
      for (int c = 0; c < 3; ++c) {
        unsigned v = in.channels == 2 ? s[0] : s[c];
        d[c] = a == 0 ? 255 : static_cast<uint8_t>((v * a + 255 * (255 - a)) / 255);
      }
    }
  }
  return out;
}

// Grey, with or without alpha, is spread to all three colour channels; the alpha comes from the
// second channel of grey-alpha, and is 255 otherwise.
Image to_rgba(const Image& in) {
  if (in.channels == 4) return in;
  Image out{in.width, in.height, 4, {}};
  size_t n = size_t(in.width) * in.height;
  out.px.resize(n * 4);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = in.px.data() + i * in.channels;
    uint8_t* d = out.px.data() + i * 4;
    bool grey = in.channels <= 2;
    d[0] = s[0];
    d[1] = grey ? s[0] : s[1];
    d[2] = grey ? s[0] : s[2];
    d[3] = in.channels == 2 ? s[1] : 255;
  }
  return out;
}

namespace {

// Triangle reaches one input pixel each side of the centre, Catmull-Rom two; taps widens both by
// the shrink ratio.
double kernel(Filter f, double x) {
  x = std::fabs(x);
  if (f == Filter::Triangle) return x < 1 ? 1 - x : 0;
  // Catmull-Rom (B = 0, C = 0.5).
  if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
  if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
  return 0;
}

struct Taps {
  size_t first;
  std::vector<float> w;
};

// Weights of each output position over the input positions, widened when shrinking.
std::vector<Taps> taps(uint32_t in, uint32_t out, Filter f) {
  std::vector<Taps> t(out);
  double ratio = double(in) / out;
  double scale = std::max(1.0, ratio);
  double support = (f == Filter::Triangle ? 1.0 : 2.0) * scale;
  for (uint32_t o = 0; o < out; ++o) {
    double center = (o + 0.5) * ratio;
    long lo = std::max(0L, long(std::floor(center - support)));
    long hi = std::min(long(in), long(std::ceil(center + support)));
    double sum = 0;
    Taps& tp = t[o];
    tp.first = size_t(lo);
    for (long i = lo; i < hi; ++i) {
      double w = kernel(f, (i + 0.5 - center) / scale);
      tp.w.push_back(float(w));
      sum += w;
    }
    // Normalising keeps flat areas at their value near the edges, where taps are cut off;
    // Catmull-Rom's negative lobes can still overshoot, which clamp8 catches.
    if (sum != 0)
      for (auto& w : tp.w) w = float(w / sum);
  }
  return t;
}

uint8_t clamp8(float v) {
  return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

}  // namespace

Image resize(const Image& in, uint32_t w, uint32_t h, Filter f) {
  // A side of zero is raised to 1.
  w = std::max(w, 1u);
  h = std::max(h, 1u);
  if (w == in.width && h == in.height) return in;
  const int ch = in.channels;
  // Horizontal pass into floats, then vertical into bytes.
  auto tx = taps(in.width, w, f);
  // The horizontal pass keeps floats, so pixels are rounded only once, in the vertical pass.
  std::vector<float> mid(size_t(w) * in.height * ch);
  for (uint32_t y = 0; y < in.height; ++y) {
    const uint8_t* row = in.px.data() + size_t(y) * in.width * ch;
    float* out = mid.data() + size_t(y) * w * ch;
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < ch; ++c) {
        float acc = 0;
        for (size_t k = 0; k < tx[x].w.size(); ++k)
          acc += tx[x].w[k] * row[(tx[x].first + k) * ch + c];
        out[size_t(x) * ch + c] = acc;
      }
  }
  auto ty = taps(in.height, h, f);
  Image out{w, h, ch, std::vector<uint8_t>(size_t(w) * h * ch)};
  for (uint32_t y = 0; y < h; ++y)
    for (size_t i = 0; i < size_t(w) * ch; ++i) {
      float acc = 0;
      for (size_t k = 0; k < ty[y].w.size(); ++k)
        acc += ty[y].w[k] * mid[(ty[y].first + k) * size_t(w) * ch + i];
      out.px[size_t(y) * w * ch + i] = clamp8(acc);
    }
  return out;
}

namespace {

// out(x, y) = in(map(x, y)) for every output pixel.
template <class Map>
Image remap(const Image& in, uint32_t w, uint32_t h, Map map) {
  // Width and height swap at most, so the pixel count, and with it the byte size, stays that of
  // the input.
  Image out{w, h, in.channels, std::vector<uint8_t>(in.px.size())};
  const int ch = in.channels;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      auto [sx, sy] = map(x, y);
      std::copy_n(in.px.data() + (size_t(sy) * in.width + sx) * ch, ch,
                  out.px.data() + (size_t(y) * w + x) * ch);
    }
  return out;
}

}  // namespace

Image rotate90(const Image& in) {
  return remap(in, in.height, in.width, [&](uint32_t x, uint32_t y) {
    // Example: input 3 wide and 2 high gives output 2 wide and 3 high; out(0, 0) = in(0, 1), so
    // the bottom-left corner becomes the top-left.
    return std::pair{y, in.height - 1 - x};
  });
}
Image rotate180(const Image& in) {
  return remap(in, in.width, in.height, [&](uint32_t x, uint32_t y) {
    return std::pair{in.width - 1 - x, in.height - 1 - y};
  });
}
Image rotate270(const Image& in) {
  return remap(in, in.height, in.width, [&](uint32_t x, uint32_t y) {
    return std::pair{in.width - 1 - y, x};
  });
}
Image flip_horizontal(const Image& in) {
  return remap(in, in.width, in.height, [&](uint32_t x, uint32_t y) {
    return std::pair{in.width - 1 - x, y};
  });
}
Image flip_vertical(const Image& in) {
  return remap(in, in.width, in.height, [&](uint32_t x, uint32_t y) {
    return std::pair{x, in.height - 1 - y};
  });
}

}  // namespace orvu::documents
