/* What decoding alone costs: every file named on the command line read into
 * memory with one read and decoded once, in order, with libjpeg-turbo or
 * libpng straight into a freshly allocated buffer of 8-bit RGB (JPEG, PNG
 * without alpha) or RGBA (PNG with alpha), the buffers freed after each file.
 * Only the loop is timed, not the start of the process.
 *
 *   decode_only FILE...
 *
 * Prints "decoded N files in S s" on standard output and exits 0, or names
 * the first file it could not decode on standard error and exits 1.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <jpeglib.h>
#include <png.h>

/* Folds a few bytes of every decoded picture into the output, so that no
 * decode can be left out and a blank result shows. */
static unsigned long long checksum;

static void touch(const unsigned char* buf, size_t n) {
  for (size_t i = 0; i < n; i += 4099) checksum = checksum * 31 + buf[i];
}

static int decode_jpeg(const unsigned char* data, size_t size) {
  struct jpeg_decompress_struct cinfo;
  struct jpeg_error_mgr err;
  /* The default error handler ends the process, which is what a benchmark
   * that cannot read its own input should do. */
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, (unsigned long)size);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  const size_t stride = (size_t)cinfo.output_width * cinfo.output_components;
  const size_t bytes = stride * cinfo.output_height;
  unsigned char* buf = malloc(bytes);
  if (!buf) return 0;
  JSAMPROW rows[16];
  while (cinfo.output_scanline < cinfo.output_height) {
    JDIMENSION y = cinfo.output_scanline, n = cinfo.output_height - y;
    if (n > 16) n = 16;
    for (JDIMENSION i = 0; i < n; ++i) rows[i] = buf + (y + i) * stride;
    jpeg_read_scanlines(&cinfo, rows, n);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  touch(buf, bytes);
  free(buf);
  return 1;
}

struct memory_reader {
  const unsigned char* data;
  size_t size, pos;
};

static void read_memory(png_structp png, png_bytep out, size_t n) {
  struct memory_reader* r = png_get_io_ptr(png);
  if (r->size - r->pos < n) png_error(png, "unexpected end of data");
  memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

static int decode_png(const unsigned char* data, size_t size) {
  struct memory_reader reader = {data, size, 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  png_infop info = png ? png_create_info_struct(png) : NULL;
  if (!info) return 0;
  unsigned char* volatile buf = NULL;
  png_bytep* volatile rows = NULL;
  if (setjmp(png_jmpbuf(png))) {
    free(buf);
    free(rows);
    png_destroy_read_struct(&png, &info, NULL);
    return 0;
  }
  png_set_read_fn(png, &reader, read_memory);
  png_read_info(png, info);
  /* Any colour type to 8-bit RGB or RGBA; the benchmark's files need none of
   * this, others may. */
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_read_update_info(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  const size_t stride = png_get_rowbytes(png, info);
  buf = malloc(stride * h);
  rows = malloc(sizeof(png_bytep) * h);
  if (!buf || !rows) png_error(png, "out of memory");
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = buf + y * stride;
  png_read_image(png, rows);
  png_read_end(png, NULL);
  png_destroy_read_struct(&png, &info, NULL);
  touch(buf, stride * h);
  free(buf);
  free(rows);
  return 1;
}

static int decode_file(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  rewind(f);
  unsigned char* data = size > 0 ? malloc((size_t)size) : NULL;
  int ok = data && fread(data, 1, (size_t)size, f) == (size_t)size;
  fclose(f);
  if (ok && size >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff) {
    ok = decode_jpeg(data, (size_t)size);
  } else if (ok && size >= 8 && png_sig_cmp(data, 0, 8) == 0) {
    ok = decode_png(data, (size_t)size);
  } else {
    ok = 0;
  }
  free(data);
  return ok;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  const double t0 = now();
  for (int i = 1; i < argc; ++i) {
    if (!decode_file(argv[i])) {
      fprintf(stderr, "could not decode %s\n", argv[i]);
      return 1;
    }
  }
  const double seconds = now() - t0;
  printf("decoded %d files in %.6f s (checksum %llx)\n", argc - 1, seconds, checksum & 0xffff);
  return 0;
}
