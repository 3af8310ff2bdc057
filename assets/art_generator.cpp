// Paints the launcher's key art (1440 x 810 baseline JPEG) and icon (180 x 180 PNG, and
// 256 x 256 for desktop menus) into the folder given on the command line. Everything is
// procedural and seeded with fixed values, so every build embeds the same pictures.
#include <stb_image_write.h>
#include <stb_perlin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// [SECTION] Small maths

struct Colour {
  float r = 0, g = 0, b = 0;
};
Colour operator+(Colour a, Colour b) {
  return {a.r + b.r, a.g + b.g, a.b + b.b};
}
Colour operator*(Colour a, float s) {
  return {a.r * s, a.g * s, a.b * s};
}
Colour mix(Colour a, Colour b, float t) {
  return a * (1 - t) + b * t;
}

float clamp01(float v) {
  return std::clamp(v, 0.0f, 1.0f);
}
float smoothstep(float e0, float e1, float x) {
  const float t = clamp01((x - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
}

// sRGB hex to linear light: the painting mixes light linearly and encodes once at the end.
Colour hex(uint32_t rgb) {
  auto lin = [](uint32_t c) {
    const float v = static_cast<float>(c) / 255.0f;
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
  };
  return {lin((rgb >> 16) & 0xFF), lin((rgb >> 8) & 0xFF), lin(rgb & 0xFF)};
}

uint8_t encode(float linear, float dither) {
  const float v =
      linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
  return static_cast<uint8_t>(std::clamp(v * 255.0f + dither, 0.0f, 255.0f));
}

// Integer hash to [0, 1): the only source of randomness, identical on every machine.
float hash01(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return static_cast<float>(x >> 8) / 16777216.0f;
}
float hash01(uint32_t a, uint32_t b) {
  return hash01(a * 0x9E3779B1U ^ (b + 0x632BE5ABU));
}

float fbm(float x, float y, float z, int octaves) {
  return stb_perlin_fbm_noise3(x, y, z, 2.0f, 0.5f, octaves);
}

struct Canvas {
  int width;
  int height;
  std::vector<Colour> pixels;
  Canvas(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * h) {}
  Colour& at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
  // Paints `colour` over the pixel with the given coverage.
  void blend(int x, int y, Colour colour, float coverage) {
    if (x < 0 || y < 0 || x >= width || y >= height || coverage <= 0) return;
    Colour& p = at(x, y);
    p = mix(p, colour, clamp01(coverage));
  }
  void add(int x, int y, Colour light) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    at(x, y) = at(x, y) + light;
  }
};

// Adds a soft round light (a Gaussian of the given radius) centred on (cx, cy).
void glow(Canvas& c, float cx, float cy, float radius, Colour light) {
  const int reach = static_cast<int>(radius * 3.2f) + 1;
  for (int y = static_cast<int>(cy) - reach; y <= static_cast<int>(cy) + reach; ++y) {
    for (int x = static_cast<int>(cx) - reach; x <= static_cast<int>(cx) + reach; ++x) {
      const float dx = (static_cast<float>(x) + 0.5f - cx) / radius;
      const float dy = (static_cast<float>(y) + 0.5f - cy) / radius;
      const float d2 = dx * dx + dy * dy;
      if (d2 < 10.5f) c.add(x, y, light * std::exp(-d2));
    }
  }
}

// [SECTION] Key art

constexpr int kArtWidth = 1440;
constexpr int kArtHeight = 810;
constexpr float kMoonX = 1262;
constexpr float kMoonY = 158;
constexpr float kMoonRadius = 40;

// The band of the galaxy, sloping down from the upper left towards the citadel.
float milky_way(float x, float y) {
  return std::exp(-std::pow((y - (40.0f + x * 0.3f)) / 85.0f, 2.0f));
}

void paint_sky(Canvas& c) {
  const Colour zenith = hex(0x06060C);
  const Colour high = hex(0x120E19);
  const Colour low = hex(0x3A2418);
  const Colour horizon = hex(0x8A5A2C);
  const Colour moon_light = hex(0xF0D79A);
  for (int y = 0; y < c.height; ++y) {
    const float t = static_cast<float>(y) / 500.0f;
    Colour base = t < 0.45f  ? mix(zenith, high, smoothstep(0.0f, 0.45f, t))
                  : t < 0.8f ? mix(high, low, smoothstep(0.45f, 0.8f, t))
                             : mix(low, horizon, smoothstep(0.8f, 1.05f, t));
    for (int x = 0; x < c.width; ++x) {
      const float fx = static_cast<float>(x);
      const float fy = static_cast<float>(y);
      // Afterglow strongest behind the citadel, fading to the left.
      const float warm = smoothstep(200.0f, 1200.0f, fx) * 0.35f + 0.65f;
      Colour p = base * warm;
      // The moon's wide halo.
      const float d = std::hypot(fx - kMoonX, fy - kMoonY);
      p = p + moon_light * (0.055f * std::exp(-d / 170.0f) + 0.02f * std::exp(-d / 520.0f));
      // A faint band of distant stars across the sky.
      const float band = milky_way(fx, fy);
      const float dust = clamp01(fbm(fx * 0.005f, fy * 0.011f, 3.1f, 6) * 1.1f + 0.4f);
      const float lane = smoothstep(0.1f, 0.5f, fbm(fx * 0.009f, fy * 0.02f, 8.4f, 4) + 0.3f);
      p = p + hex(0x3C3034) * (band * dust * (0.35f + 0.65f * lane) * 0.55f);
      c.at(x, y) = p;
    }
  }
}

void paint_stars(Canvas& c) {
  for (uint32_t i = 0; i < 5200; ++i) {
    const float x = hash01(i, 1) * kArtWidth;
    const float y = std::pow(hash01(i, 2), 1.35f) * 560.0f;
    // Half the stars crowd into the galaxy's band.
    if (i % 2 == 1 && hash01(i, 5) > milky_way(x, y)) continue;
    // Fewer stars low in the haze and near the moon.
    const float haze = 1.0f - smoothstep(240.0f, 540.0f, y);
    const float moon = smoothstep(60.0f, 260.0f, std::hypot(x - kMoonX, y - kMoonY));
    const float magnitude = std::pow(hash01(i, 3), 9.0f);
    const float brightness = (0.025f + 1.4f * magnitude) * haze * moon;
    if (brightness < 0.01f) continue;
    const float tint = hash01(i, 4);
    const Colour colour = tint < 0.25f   ? hex(0xCFDBFF)
                          : tint < 0.75f ? hex(0xFFF4E0)
                                         : hex(0xFFD9A0);
    glow(c, x, y, 0.55f + magnitude * 0.9f, colour * brightness);
    if (magnitude > 0.6f) {
      // The brightest few get a soft bloom and faint cross spikes.
      glow(c, x, y, 5.0f, colour * (brightness * 0.04f));
      for (int k = -12; k <= 12; ++k) {
        const float fade = std::exp(-std::fabs(static_cast<float>(k)) / 3.0f) * brightness * 0.07f;
        c.add(static_cast<int>(x) + k, static_cast<int>(y), colour * fade);
        c.add(static_cast<int>(x), static_cast<int>(y) + k, colour * fade);
      }
    }
  }
}

void paint_moon(Canvas& c) {
  const Colour bright = hex(0xFFF1CF);
  const Colour shade = hex(0xC9A35C);
  glow(c, kMoonX, kMoonY, 70.0f, hex(0xF0D79A) * 0.22f);
  glow(c, kMoonX, kMoonY, 150.0f, hex(0xE3C27A) * 0.06f);
  const int r = static_cast<int>(kMoonRadius) + 3;
  for (int y = static_cast<int>(kMoonY) - r; y <= static_cast<int>(kMoonY) + r; ++y) {
    for (int x = static_cast<int>(kMoonX) - r; x <= static_cast<int>(kMoonX) + r; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - kMoonX;
      const float dy = static_cast<float>(y) + 0.5f - kMoonY;
      const float d = std::hypot(dx, dy);
      const float cover = clamp01(kMoonRadius - d + 0.5f);
      if (cover <= 0) continue;
      // Maria from noise, and a soft terminator on the lower left.
      const float maria = smoothstep(0.05f, 0.45f, fbm(dx * 0.05f, dy * 0.05f, 7.7f, 4) + 0.1f);
      const float lit = smoothstep(-1.1f, 0.6f, (dx * 0.55f - dy * 0.45f) / kMoonRadius + 0.35f);
      const float limb = 1.0f - 0.35f * std::pow(d / kMoonRadius, 3.0f);
      Colour surface = mix(bright, shade * 0.9f, maria * 0.45f) * (limb * (0.25f + 0.75f * lit));
      c.blend(x, y, surface * 1.25f, cover);
    }
  }
}

// Wisps of cloud lit from the moon side.
void paint_clouds(Canvas& c) {
  for (int y = 60; y < 470; ++y) {
    for (int x = 0; x < c.width; ++x) {
      const float fx = static_cast<float>(x);
      const float fy = static_cast<float>(y);
      float n = fbm(fx * 0.0026f, fy * 0.011f, 11.0f, 6);
      const float shape = std::exp(-std::pow((fy - 300.0f) / 120.0f, 2.0f));
      const float density = smoothstep(0.08f, 0.5f, n) * shape * 0.55f;
      if (density <= 0.002f) continue;
      const float d = std::hypot(fx - kMoonX, fy - kMoonY);
      const float lit = 0.25f + 1.6f * std::exp(-d / 260.0f);
      const Colour cloud = mix(hex(0x1C1520), hex(0x8C6A45), clamp01(lit * 0.5f)) * lit;
      c.blend(x, y, cloud, density);
    }
  }
}

// A ridge line: height above the bottom at column x.
using Ridge = float (*)(float x);

float peaks(float x) {
  return 440.0f -
         130.0f * std::pow(stb_perlin_ridge_noise3(x * 0.0024f, 0.7f, 0.0f, 2.1f, 0.55f, 0.95f, 6),
                           1.6f) -
         70.0f * std::exp(-std::pow((x - 330.0f) / 160.0f, 2.0f)) -
         45.0f * std::exp(-std::pow((x - 1360.0f) / 120.0f, 2.0f));
}
float far_ridge(float x) {
  return 500.0f - 90.0f * stb_perlin_ridge_noise3(x * 0.0036f, 1.7f, 0.0f, 2.0f, 0.5f, 1.0f, 5) +
         20.0f * fbm(x * 0.01f, 4.4f, 0.0f, 3);
}
float mid_ridge(float x) {
  return 575.0f - 60.0f * stb_perlin_ridge_noise3(x * 0.0045f, 5.3f, 0.0f, 2.0f, 0.5f, 1.0f, 5) -
         70.0f * smoothstep(520.0f, 0.0f, x);
}
float near_ridge(float x) {
  return 660.0f + 40.0f * fbm(x * 0.004f, 9.1f, 0.0f, 5) - 90.0f * smoothstep(420.0f, 0.0f, x) +
         20.0f * std::exp(-std::pow((x - 1120.0f) / 300.0f, 2.0f));
}
float front_ridge(float x) {
  return 740.0f + 30.0f * fbm(x * 0.006f, 2.9f, 0.0f, 4) - 120.0f * smoothstep(300.0f, 0.0f, x) -
         40.0f * smoothstep(1200.0f, 1440.0f, x);
}

// Fills below a ridge with a colour that darkens downwards and a faint rim of moonlight on
// the slopes that face the moon.
void paint_ridge(Canvas& c, Ridge ridge, Colour top, Colour bottom, Colour rim) {
  for (int x = 0; x < c.width; ++x) {
    const float fx = static_cast<float>(x) + 0.5f;
    const float h = ridge(fx);
    const float slope = ridge(fx + 1.5f) - ridge(fx - 1.5f);
    const float facing = smoothstep(0.0f, 2.0f, -slope);
    const float near_moon = 0.4f + 0.6f * std::exp(-std::fabs(fx - kMoonX) / 500.0f);
    for (int y = std::max(0, static_cast<int>(h) - 1); y < c.height; ++y) {
      const float fy = static_cast<float>(y) + 0.5f;
      const float cover = clamp01(fy - h + 0.5f);
      const float depth = clamp01((fy - h) / 240.0f);
      Colour p = mix(top, bottom, std::sqrt(depth));
      p = p + rim * (std::exp(-(fy - h) / 2.5f) * facing * near_moon);
      c.blend(x, y, p, cover);
    }
  }
}

// A bank of mist lying in a valley at height `level`: densest there, torn by noise, warmer
// near the citadel's lights.
void paint_mist(Canvas& c, float level, float thickness, float amount, Colour colour, float seed) {
  const int top = std::max(0, static_cast<int>(level - thickness * 2.5f));
  const int bottom = std::min(c.height, static_cast<int>(level + thickness * 1.5f));
  for (int y = top; y < bottom; ++y) {
    for (int x = 0; x < c.width; ++x) {
      const float fx = static_cast<float>(x);
      const float fy = static_cast<float>(y);
      const float v = (fy - level) / thickness;
      const float profile = v < 0 ? std::exp(-v * v * 0.45f) : std::exp(-v * v * 2.0f);
      const float torn = smoothstep(-0.35f, 0.45f, fbm(fx * 0.0035f, fy * 0.018f, seed, 5));
      const float a = amount * profile * (0.25f + 0.75f * torn);
      const float warm = std::exp(-std::pow((fx - 1118.0f) / 260.0f, 2.0f));
      c.blend(x, y, mix(colour, hex(0x8A5A2C), warm * 0.5f), a);
    }
  }
}

// [SECTION] The citadel

struct Tower {
  float cx, half_width, top, roof;
};

constexpr Tower kTowers[] = {
    {1118, 21, 318, 78},  // the keep
    {1070, 14, 362, 46}, {1168, 15, 352, 54}, {1146, 6, 330, 58},
    {1032, 10, 398, 32}, {1206, 10, 392, 34}, {1092, 8, 382, 30},
};
constexpr float kWallTop = 420;
constexpr float kWallLeft = 1022;
constexpr float kWallRight = 1218;

float crag_top(float x) {
  // The hill carrying the walls: steep below the castle, easing out into the valley.
  const float spread = std::fabs(x - 1120.0f);
  return 434.0f + 150.0f * smoothstep(92.0f, 260.0f, spread) +
         10.0f * fbm(x * 0.03f, 3.3f, 0.0f, 4) + 3.0f * fbm(x * 0.2f, 1.3f, 0.0f, 2);
}

// Inside test for the citadel's silhouette at a sub-pixel point.
bool citadel_at(float x, float y) {
  if (y >= crag_top(x) && y < 600.0f) return true;
  if (x >= kWallLeft && x <= kWallRight && y >= kWallTop && y < 470.0f) return true;
  // Battlements: merlons every 8 points along the wall.
  if (x >= kWallLeft && x <= kWallRight && y >= kWallTop - 6 && y < kWallTop &&
      std::fmod(x - kWallLeft, 8.0f) < 4.5f)
    return true;
  for (const Tower& t : kTowers) {
    const float dx = std::fabs(x - t.cx);
    if (dx <= t.half_width && y >= t.top && y < 470.0f) return true;
    // A slim cone roof with slightly flared eaves.
    const float eave = t.half_width + 2.5f;
    if (y < t.top && y >= t.top - t.roof) {
      const float k = (t.top - y) / t.roof;
      if (dx <= eave * std::pow(1.0f - k, 1.25f)) return true;
    }
    // The spire's pennant pole.
    if (dx <= 0.6f && y >= t.top - t.roof - 9 && y < t.top - t.roof) return true;
  }
  return false;
}

void paint_citadel(Canvas& c) {
  const Colour stone = hex(0x140F12);
  const Colour rim = hex(0x6A5238);
  // Warm haze the lit windows throw into the air around the castle.
  glow(c, 1118, 400, 70, hex(0xC98A3C) * 0.045f);
  for (int y = 220; y < 600; ++y) {
    for (int x = 850; x < 1400; ++x) {
      int inside = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx)
          inside += citadel_at(static_cast<float>(x) + (static_cast<float>(sx) + 0.5f) / 4,
                               static_cast<float>(y) + (static_cast<float>(sy) + 0.5f) / 4);
      if (inside == 0) continue;
      const float fx = static_cast<float>(x) + 0.5f;
      const float fy = static_cast<float>(y) + 0.5f;
      // Moonlight from the upper right: edges whose right neighbour is sky glow.
      const bool edge = !citadel_at(fx + 1.5f, fy) || !citadel_at(fx + 1.0f, fy - 1.5f);
      Colour p = stone * (0.9f + 0.2f * fbm(fx * 0.2f, fy * 0.2f, 1.0f, 2));
      if (edge) p = p + rim * 0.45f;
      c.blend(x, y, p, static_cast<float>(inside) / 16.0f);
    }
  }
  // Lit windows: pairs of narrow arches on every tower, some dark.
  const Colour lamp = hex(0xFFC46A);
  uint32_t n = 0;
  for (const Tower& t : kTowers) {
    const int columns = t.half_width > 12 ? 2 : 1;
    for (float wy = t.top + 12; wy < kWallTop - 6; wy += 19) {
      for (int col = 0; col < columns; ++col) {
        ++n;
        if (hash01(n, 77) < 0.35f) continue;
        const float wx = columns == 1 ? t.cx : t.cx + (col == 0 ? -0.4f : 0.4f) * t.half_width;
        const float flicker = 0.7f + 0.6f * hash01(n, 78);
        for (int y = static_cast<int>(wy); y < static_cast<int>(wy) + 6; ++y)
          for (int x = static_cast<int>(wx) - 1; x <= static_cast<int>(wx) + 1; ++x)
            c.blend(x, y, lamp * (1.6f * flicker), 0.9f);
        glow(c, wx + 0.5f, wy + 3, 5.0f, lamp * (0.16f * flicker));
      }
    }
  }
  // Windows along the wall and a beacon high on the keep.
  for (float wx = kWallLeft + 14; wx < kWallRight - 8; wx += 23) {
    ++n;
    if (hash01(n, 79) < 0.4f) continue;
    for (int y = 438; y < 443; ++y)
      for (int x = static_cast<int>(wx); x < static_cast<int>(wx) + 3; ++x)
        c.blend(x, y, lamp * 1.3f, 0.85f);
    glow(c, wx + 1.5f, 440, 5.0f, lamp * 0.12f);
  }
  glow(c, 1118, 306, 4, hex(0xFFE3A0) * 1.4f);
  glow(c, 1118, 306, 16, hex(0xE3A04A) * 0.22f);
}

// Pines along a ridge, as dark spiky silhouettes.
void paint_pines(Canvas& c, Ridge ridge, uint32_t seed, int count, float min_x, float max_x,
                 float size, Colour colour) {
  for (int i = 0; i < count; ++i) {
    const float cx = min_x + (max_x - min_x) * hash01(seed, static_cast<uint32_t>(i));
    const float height = size * (0.6f + 0.7f * hash01(seed + 1, static_cast<uint32_t>(i)));
    const float base = ridge(cx) + 6.0f;
    const float half = height * 0.2f;
    for (int y = static_cast<int>(base - height); y < static_cast<int>(base) + 2; ++y) {
      const float fy = static_cast<float>(y) + 0.5f;
      const float k = (fy - (base - height)) / height;  // 0 at the tip
      // Tiers of branches: the width saw-tooths as it grows downwards.
      const float tier = std::fmod(k * 5.0f, 1.0f);
      const float w = half * k * (0.75f + 0.35f * tier) + 0.6f;
      for (int x = static_cast<int>(cx - w - 1); x <= static_cast<int>(cx + w + 1); ++x) {
        const float fx = static_cast<float>(x) + 0.5f;
        c.blend(x, y, colour, clamp01(w - std::fabs(fx - cx) + 0.5f));
      }
    }
  }
}

// Embers drifting up from the valley.
void paint_embers(Canvas& c) {
  for (uint32_t i = 0; i < 45; ++i) {
    const float x = 640.0f + 800.0f * hash01(i, 31);
    const float y = 470.0f + 300.0f * hash01(i, 32);
    const float size = 0.7f + 1.4f * std::pow(hash01(i, 33), 3.0f);
    const float heat = 0.4f + 0.6f * hash01(i, 34);
    glow(c, x, y, size, hex(0xFFC873) * (0.9f * heat));
    glow(c, x, y, size * 5.0f, hex(0xE3903A) * (0.035f * heat));
  }
}

void finish(Canvas& c) {
  // Vignette, and a gentle shoulder so the brightest lights roll off instead of clipping.
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      const float dx = (static_cast<float>(x) / c.width - 0.58f) * 1.5f;
      const float dy = (static_cast<float>(y) / c.height - 0.45f) * 1.2f;
      const float vignette = 1.0f - 0.45f * smoothstep(0.3f, 1.1f, std::sqrt(dx * dx + dy * dy));
      Colour& p = c.at(x, y);
      p = p * vignette;
      for (float* v : {&p.r, &p.g, &p.b}) {
        if (*v > 0.7f) *v = 0.7f + 0.3f * (1.0f - std::exp(-(*v - 0.7f) / 0.3f));
      }
    }
  }
}

std::vector<uint8_t> paint_key_art() {
  Canvas c(kArtWidth, kArtHeight);
  paint_sky(c);
  paint_stars(c);
  paint_clouds(c);
  paint_moon(c);
  paint_ridge(c, peaks, hex(0x3E3434), hex(0x2A2226), hex(0xC9A878) * 0.3f);
  paint_mist(c, 470, 26, 0.55f, hex(0x4A3E3C), 1.5f);
  paint_ridge(c, far_ridge, hex(0x2B2224), hex(0x1C1618), hex(0x9A7A54) * 0.2f);
  paint_mist(c, 525, 24, 0.5f, hex(0x3C302E), 2.5f);
  paint_citadel(c);
  paint_mist(c, 560, 16, 0.4f, hex(0x3C302E), 6.5f);
  paint_ridge(c, mid_ridge, hex(0x1A1416), hex(0x120D0F), hex(0x7A5E40) * 0.18f);
  paint_mist(c, 600, 22, 0.45f, hex(0x2E2428), 3.5f);
  paint_ridge(c, near_ridge, hex(0x110D0D), hex(0x0A0808), hex(0x6B5531) * 0.15f);
  paint_pines(c, near_ridge, 501, 38, 520, 1440, 46, hex(0x0D0A0A));
  paint_mist(c, 690, 18, 0.3f, hex(0x221A1C), 4.5f);
  paint_embers(c);
  paint_ridge(c, front_ridge, hex(0x080606), hex(0x040303), hex(0x6B5531) * 0.1f);
  paint_pines(c, front_ridge, 911, 26, 0, 1440, 80, hex(0x060505));
  finish(c);

  std::vector<uint8_t> out(static_cast<size_t>(kArtWidth) * kArtHeight * 3);
  for (int y = 0; y < kArtHeight; ++y) {
    for (int x = 0; x < kArtWidth; ++x) {
      const Colour p = c.at(x, y);
      // Ordered dithering keeps the dark sky gradients free of bands.
      const float dither = hash01(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) - 0.5f + 0.5f;
      uint8_t* o = &out[(static_cast<size_t>(y) * kArtWidth + x) * 3];
      o[0] = encode(p.r, dither);
      o[1] = encode(p.g, dither);
      o[2] = encode(p.b, dither);
    }
  }
  return out;
}

// [SECTION] Icon

constexpr int kIconSize = 180;
constexpr int kLargeIconSize = 256;  // the desktop's icon theme size

// The heater shield: flat top with rounded shoulders, straight sides, a pointed foot.
float shield_half_width(float y) {
  constexpr float kTop = 12, kShoulder = 84, kFoot = 170, kHalf = 74;
  if (y < kTop || y > kFoot) return -1;
  if (y < kShoulder) return kHalf;
  const float t = (y - kShoulder) / (kFoot - kShoulder);
  return kHalf * (1.0f - t * t * 0.55f - t * 0.45f);
}
float shield_distance(float x, float y) {
  // Positive inside: the horizontal distance to the outline, or to the top edge; the top
  // corners are rounded.
  constexpr float kCorner = 16;
  const float half = shield_half_width(y);
  if (half < 0) return -1;
  const float dx = std::fabs(x - 90.0f);
  const float cx = 74.0f - kCorner;
  const float cy = 12.0f + kCorner;
  if (dx > cx && y < cy) return kCorner - std::hypot(dx - cx, y - cy);
  return std::min(half - dx, y - 12.0f);
}

// The sigil's V: two arms meeting in a point, thick enough to read at 32 pixels.
bool in_v(float x, float y, float grow) {
  const float top = 44 - grow, bottom = 142 + grow;
  if (y < top || y > bottom) return false;
  const float t = (y - 44) / (142 - 44);  // 0 at the top, 1 at the point
  const float centre_offset = 44.0f * (1.0f - t);
  const float half = 15.0f * (1.0f - t * 0.45f) + grow;
  const float dx = std::fabs(x - 90.0f);
  return std::fabs(dx - centre_offset) <= half;
}

// The icon is drawn on a 180-unit grid; `size` pixels cover it (desktops want 256 as well).
std::vector<uint8_t> paint_icon(int size) {
  const float unit = static_cast<float>(kIconSize) / static_cast<float>(size);
  std::vector<uint8_t> out(static_cast<size_t>(size) * size * 4);
  const Colour ink = hex(0x0F0C0A);
  const Colour field_top = hex(0x2A1D14);
  const Colour field_bottom = hex(0x120D0A);
  const Colour bronze = hex(0xC9A35C);
  const Colour deep = hex(0x6B4A20);
  const Colour pale = hex(0xFFF0CD);
  const Colour gold = hex(0xE3C27A);
  constexpr int kSamples = 5;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      Colour sum;
      float alpha = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const float fx =
              (static_cast<float>(x) + (static_cast<float>(sx) + 0.5f) / kSamples) * unit;
          const float fy =
              (static_cast<float>(y) + (static_cast<float>(sy) + 0.5f) / kSamples) * unit;
          const float d = shield_distance(fx, fy);
          if (d < 0) continue;
          const float light = clamp01(0.5f + ((90 - fx) * 0.6f + (90 - fy) * 0.8f) / 160.0f);
          Colour p;
          if (d < 3.0f) {
            p = ink;
          } else if (d < 12.0f) {
            // The bronze rim, bevelled: lit from the upper left, a bright inner edge.
            p = mix(deep, mix(bronze, pale, 0.35f), light);
            if (d > 10.5f) p = ink * 1.2f;
            if (d < 4.5f) p = p * 1.35f;
          } else if (d < 14.0f) {
            p = gold * 0.55f;
          } else {
            const float t = clamp01((fy - 20) / 150.0f);
            p = mix(field_top, field_bottom, t);
            // A faint radial glow behind the sigil.
            const float r = std::hypot(fx - 90, fy - 84) / 70.0f;
            p = p + hex(0x4A3118) * (0.5f * std::exp(-r * r * 1.6f));
            if (in_v(fx, fy + 3.0f, 1.5f)) p = ink * 0.5f;  // drop shadow
            if (in_v(fx, fy, 2.0f)) p = ink;                // outline
            if (in_v(fx, fy, 0.0f)) {
              // Two facets per arm: the outer faces catch the light, the inner ones do not.
              const float t_v = (fy - 44) / 98.0f;
              const float arm_centre = 90.0f + (fx < 90 ? -1.0f : 1.0f) * 44.0f * (1.0f - t_v);
              const bool outer = fx < 90 ? fx < arm_centre : fx > arm_centre;
              const Colour facet_top = outer ? pale : gold;
              const Colour facet_bottom = outer ? bronze : deep;
              p = mix(facet_top, facet_bottom, clamp01(t_v * 1.1f));
              if (fx < 90 && outer) p = p * 1.08f;
              if (fx > 90 && !outer) p = p * 0.8f;
            }
          }
          // Four rivets on the rim: at the shoulders and where the sides turn to the point.
          for (const auto& [rx, ry] : {std::pair{26.0f, 22.0f}, std::pair{154.0f, 22.0f},
                                       std::pair{29.5f, 100.0f}, std::pair{150.5f, 100.0f}}) {
            const float r = std::fabs(fx - rx) + std::fabs(fy - ry);  // diamond-shaped
            if (r < 5.5f) p = ink;
            if (r < 4.0f) p = mix(pale, bronze, clamp01((fy - ry + 4.0f) / 8.0f));
          }
          sum = sum + p;
          alpha += 1;
        }
      }
      uint8_t* o = &out[(static_cast<size_t>(y) * size + x) * 4];
      const float n = static_cast<float>(kSamples * kSamples);
      if (alpha > 0) {
        sum = sum * (1.0f / alpha);
        o[0] = encode(sum.r, 0.5f);
        o[1] = encode(sum.g, 0.5f);
        o[2] = encode(sum.b, 0.5f);
      }
      o[3] = static_cast<uint8_t>(std::lround(alpha / n * 255.0f));
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<uint8_t> art = paint_key_art();
  const std::vector<uint8_t> icon = paint_icon(kIconSize);
  const std::vector<uint8_t> large_icon = paint_icon(kLargeIconSize);
  // stb writes baseline JPEGs.
  if (!stbi_write_jpg((dir + "/key_art.jpg").c_str(), kArtWidth, kArtHeight, 3, art.data(), 90) ||
      !stbi_write_png((dir + "/icon.png").c_str(), kIconSize, kIconSize, 4, icon.data(),
                      kIconSize * 4) ||
      !stbi_write_png((dir + "/icon_256.png").c_str(), kLargeIconSize, kLargeIconSize, 4,
                      large_icon.data(), kLargeIconSize * 4)) {
    std::fprintf(stderr, "cannot write the pictures into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
