// Draws the application icon (a near-black rounded square with the light-grey outline of a
// monitor on a stand and a red dot in the upper right of its screen) at every size the icon set
// needs, and writes the set. Run once when the drawing changes; its output is committed:
//
//   g++ -std=c++20 -O2 icons/src/render_icon.cpp -lpng -o /tmp/render_icon
//   /tmp/render_icon icons config/src/default_icon_rgba.inc

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Channel values on the 0 to 255 scale, held as doubles so that render can sum many samples and
// round only once per pixel.
struct Rgb {
  double r, g, b;
};
constexpr Rgb kBackground{10, 10, 11};
constexpr Rgb kOutline{236, 238, 240};
constexpr Rgb kDot{233, 63, 51};
constexpr double kCornerRadius = 6.75;  // in units of the 32-pixel drawing
// 16 per side gives 256 samples per pixel, so coverage, and with it alpha, moves in steps of
// 1/256.
constexpr int kSamples = 16;            // per pixel side

bool inside_rect(double x, double y, double x0, double y0, double x1, double y1) {
  return x >= x0 && x < x1 && y >= y0 && y < y1;
}

// dx and dy measure how far the point lies outside the inner square [r, 32 - r] on each axis, and
// are zero inside it. The point counts as inside when that offset falls within the corner circle
// of radius r. For example, (1, 1) gives dx = dy = 5.75, and 2 × 5.75² = 66.1 exceeds r² = 45.56,
// so the corner is cut away.
bool inside_rounded_square(double x, double y) {
  const double r = kCornerRadius;
  const double dx = std::max({r - x, x - (32 - r), 0.0});
  const double dy = std::max({r - y, y - (32 - r), 0.0});
  return dx * dx + dy * dy <= r * r;
}

// The colour of the drawing at (x, y), in units of the 32-pixel drawing.
Rgb colour_at(double x, double y) {
  // The dot is tested first, so it wins over every other shape. It is a disc of radius 1.6 centred
  // on (21, 12), inside the screen opening.
  const double dx = x - 21.0, dy = y - 12.0;
  if (dx * dx + dy * dy <= 1.6 * 1.6) return kDot;
  // The frame is the rectangle from (6, 7) to (26, 22) minus its interior from (8, 9) to (24, 20),
  // which leaves a 2-unit border. Because the bounds are half-open, the neck begins at y = 22
  // where the frame ends, and the base at y = 25 where the neck ends.
  const bool screen_frame = inside_rect(x, y, 6, 7, 26, 22) && !inside_rect(x, y, 8, 9, 24, 20);
  const bool neck = inside_rect(x, y, 15, 22, 17, 25);
  const bool base = inside_rect(x, y, 11, 25, 21, 27);
  if (screen_frame || neck || base) return kOutline;
  return kBackground;
}

std::vector<std::uint8_t> render(int size) {
  // Zero-initialised, so a pixel that the loop skips stays transparent black.
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4, 0);
  // Drawing units per output pixel: 2 at size 16, 0.125 at size 256.
  const double scale = 32.0 / size;
  for (int py = 0; py < size; ++py)
    for (int px = 0; px < size; ++px) {
      int covered = 0;
      double r = 0, g = 0, b = 0;
      for (int j = 0; j < kSamples; ++j)
        for (int i = 0; i < kSamples; ++i) {
          // Samples sit at the cell centres of a kSamples × kSamples grid inside the pixel, then
          // are scaled into drawing units. At size 32, pixel 0 with sample 0 lands at 0.03125.
          const double x = (px + (i + 0.5) / kSamples) * scale;
          const double y = (py + (j + 0.5) / kSamples) * scale;
          // Samples outside the rounded square add neither colour nor coverage. The colour is
          // therefore averaged over the shape alone, and alpha stays straight, not premultiplied.
          if (!inside_rounded_square(x, y)) continue;
          const Rgb c = colour_at(x, y);
          ++covered;
          r += c.r, g += c.g, b += c.b;
        }
      std::uint8_t* out = &rgba[(static_cast<std::size_t>(py) * size + px) * 4];
      if (covered == 0) continue;  // fully transparent: all four bytes 0
      constexpr int total = kSamples * kSamples;
      // Coverage is rounded to the nearest value in 0 to 255. For example, 128 of 256 samples
      // gives (32640 + 128) / 256 = 128.
      int alpha = (255 * covered + total / 2) / total;
      // An alpha above 251 needs at least 253 of the 256 samples covered.
      if (alpha > 251) alpha = 255;  // edges within a hair of opaque are drawn opaque
      // Each channel is the mean over the covered samples, rounded to the nearest integer.
      out[0] = static_cast<std::uint8_t>(std::lround(r / covered));
      out[1] = static_cast<std::uint8_t>(std::lround(g / covered));
      out[2] = static_cast<std::uint8_t>(std::lround(b / covered));
      out[3] = static_cast<std::uint8_t>(alpha);
    }
  return rgba;
}

std::vector<std::uint8_t> encode_png(const std::vector<std::uint8_t>& rgba, int size) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by longjmp back to this point, and the program then exits with status 1
  // rather than returning a partial image.
  if (setjmp(png_jmpbuf(png))) {
    std::fprintf(stderr, "png encoding failed\n");
    std::exit(1);
  }
  // A captureless lambda converts to the plain function pointer libpng wants. It appends each
  // chunk to the vector passed as the io pointer. No flush function is given.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t length) {
        auto* v = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        v->insert(v->end(), data, data + length);
      },
      nullptr);
  // 8-bit RGBA matches render's four bytes per pixel. Level 9 is zlib's strongest compression.
  png_set_IHDR(png, info, size, size, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  // Rows are written top to bottom, each one size × 4 bytes into rgba. The const_cast only
  // satisfies libpng's non-const row parameter.
  for (int y = 0; y < size; ++y) png_write_row(png, const_cast<png_bytep>(&rgba[static_cast<std::size_t>(y) * size * 4]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::vector<std::uint8_t> png_of(int size) { return encode_png(render(size), size); }

// put_le32 writes the low 16 bits first, giving little-endian order for the ICO fields. put_be32
// gives big-endian order for the ICNS lengths.
void put_le16(std::vector<std::uint8_t>& v, unsigned x) { v.push_back(x & 0xff), v.push_back((x >> 8) & 0xff); }
void put_le32(std::vector<std::uint8_t>& v, unsigned x) { put_le16(v, x & 0xffff), put_le16(v, x >> 16); }
void put_be32(std::vector<std::uint8_t>& v, unsigned x) {
  for (int s = 24; s >= 0; s -= 8) v.push_back((x >> s) & 0xff);
}

// ICO with PNG images, in the order the executable's icon group lists them.
std::vector<std::uint8_t> make_ico() {
  // This order sets both the directory order and the order of the image data that follows.
  const int sizes[] = {32, 16, 24, 48, 64, 256};
  std::vector<std::vector<std::uint8_t>> images;
  for (int s : sizes) images.push_back(png_of(s));
  std::vector<std::uint8_t> out;
  // ICONDIR header: reserved 0, type 1 for icons, then the image count.
  put_le16(out, 0), put_le16(out, 1), put_le16(out, std::size(sizes));
  // Image data starts after the 6-byte header and one 16-byte entry per image. With 6 images, the
  // first PNG sits at offset 102.
  unsigned offset = 6 + 16 * std::size(sizes);
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    // Width and height get one byte each, so 256 is stored as 0.
    out.push_back(sizes[i] == 256 ? 0 : sizes[i]);
    out.push_back(sizes[i] == 256 ? 0 : sizes[i]);
    out.push_back(0), out.push_back(0);  // no palette, reserved
    put_le16(out, 1), put_le16(out, 32);  // planes, bits per pixel
    put_le32(out, images[i].size()), put_le32(out, offset);
    offset += images[i].size();
  }
  for (auto& image : images) out.insert(out.end(), image.begin(), image.end());
  return out;
}

// ICNS with PNG entries.
std::vector<std::uint8_t> make_icns() {
  // Each entry is written as its four-character type, then a big-endian length that includes the
  // 8-byte entry header, then the PNG bytes.
  const std::pair<const char*, int> entries[] = {{"icp4", 16}, {"icp5", 32}, {"icp6", 64},
                                                 {"ic07", 128}, {"ic08", 256}, {"ic09", 512}};
  std::vector<std::uint8_t> body;
  for (auto [type, size] : entries) {
    const auto image = png_of(size);
    body.insert(body.end(), type, type + 4);
    put_be32(body, 8 + image.size());
    body.insert(body.end(), image.begin(), image.end());
  }
  // The file header is 'icns' plus the total length, which counts its own 8 bytes and every entry.
  std::vector<std::uint8_t> out = {'i', 'c', 'n', 's'};
  put_be32(out, 8 + body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Any stream failure, at open or during the write, ends the process with status 1.
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "writing %s failed\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: render_icon ICON_DIR RGBA_INC\n");
    return 2;
  }
  const std::string dir = argv[1];
  // The 32-pixel image is rendered once and reused for the summary, the 32x32 PNG and the include
  // file.
  const auto rgba = render(32);
  int opaque = 0, clear = 0, partial = 0;
  // Each pixel's alpha byte, every fourth byte from index 3, is counted as opaque (255),
  // transparent (0) or partial.
  for (std::size_t i = 3; i < rgba.size(); i += 4) (rgba[i] == 255 ? opaque : rgba[i] == 0 ? clear : partial)++;
  std::printf("32x32: %d opaque, %d transparent, %d partly transparent\n", opaque, clear, partial);

  write_file(dir + "/32x32.png", encode_png(rgba, 32));
  write_file(dir + "/128x128.png", png_of(128));
  write_file(dir + "/128x128@2x.png", png_of(256));
  write_file(dir + "/icon.ico", make_ico());
  write_file(dir + "/icon.icns", make_icns());

  std::string inc = "// The 32x32 RGBA default window icon, rows from the top; written by icons/src/render_icon.cpp.\n";
  // Each byte becomes a decimal followed by a comma, with a newline after every 32nd byte. One
  // 128-byte pixel row therefore spans four lines.
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    inc += std::to_string(rgba[i]) + ",";
    inc += (i % 32 == 31) ? "\n" : "";
  }
  std::ofstream(argv[2]) << inc;
  return 0;
}
