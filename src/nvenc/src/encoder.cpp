/*
 * Turns one packed B,G,R,A frame at a time into an H.264 access unit on the held session.
 * encode_frame checks the size, fills a fresh input buffer at the buffer's pitch, encodes the
 * frame as IDR or P and copies out the bitstream, and FrameBuffers releases the buffers on every
 * return. update_resolution and update_bitrate open a replacement session and install it through
 * replace_session. replace_session zeroes the frame count and drops the cached pitch and stream
 * header, so the first frame after any rebuild is an IDR. The injected clock decides which rate
 * band applies and whether enough time has passed since the last rebuild.
 */
#include "vorlune/nvenc/encoder.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "vorlune/cuda/nvenc_lookup.hpp"
#include "vorlune/nvenc/annex_b.hpp"

namespace vorlune::nvenc {
namespace {

using namespace std::chrono_literals;

Error nvenc_error(std::string message, NVENCSTATUS status) {
  return Error(std::move(message), {cuda::nvenc_status_text(status)});
}

// A target/current ratio inside [low, high] keeps the session, and spacing is the least time
// between two rebuilds.
struct RateBand {
  double low;
  double high;
  std::chrono::milliseconds spacing;
};
// For the first 12 s after construction, a 15% drift either way triggers a rebuild at most every
// 800 ms. After that it takes 40% and 3 s. For example, at 6,000,000 bps a 5,000,000 target gives
// a ratio of 0.833, which rebuilds early but not later.
constexpr RateBand early_band{0.85, 1.15, 800ms};
constexpr RateBand later_band{0.6, 1.4, 3000ms};
constexpr auto early_phase = 12s;

// The frame's buffers, released on every way out: locks first, then the bitstream, then the
// input buffer.
class FrameBuffers {
 public:
  FrameBuffers(const NV_ENCODE_API_FUNCTION_LIST& api, void* encoder) : api_(api), encoder_(encoder) {}
  // Unlocks come before destroys, and each step runs only for what was actually locked or created.
  ~FrameBuffers() {
    if (input_locked_) api_.nvEncUnlockInputBuffer(encoder_, input);
    if (bitstream_locked_) api_.nvEncUnlockBitstream(encoder_, bitstream);
    if (bitstream != nullptr) api_.nvEncDestroyBitstreamBuffer(encoder_, bitstream);
    if (input != nullptr) api_.nvEncDestroyInputBuffer(encoder_, input);
  }
  FrameBuffers(const FrameBuffers&) = delete;
  FrameBuffers& operator=(const FrameBuffers&) = delete;

  NVENCSTATUS lock_input(NV_ENC_LOCK_INPUT_BUFFER& lock) {
    lock.version = NV_ENC_LOCK_INPUT_BUFFER_VER;
    lock.inputBuffer = input;
    NVENCSTATUS status = api_.nvEncLockInputBuffer(encoder_, &lock);
    // The flag is set only on success, so the destructor never unlocks a buffer that was never
    // locked.
    input_locked_ = status == NV_ENC_SUCCESS;
    return status;
  }
  void unlock_input() {
    api_.nvEncUnlockInputBuffer(encoder_, input);
    input_locked_ = false;
  }
  NVENCSTATUS lock_bitstream(NV_ENC_LOCK_BITSTREAM& lock) {
    lock.version = NV_ENC_LOCK_BITSTREAM_VER;
    // doNotWait 0 makes the lock wait until the encoded output is available.
    lock.doNotWait = 0;
    lock.outputBitstream = bitstream;
    NVENCSTATUS status = api_.nvEncLockBitstream(encoder_, &lock);
    bitstream_locked_ = status == NV_ENC_SUCCESS;
    return status;
  }

  NV_ENC_INPUT_PTR input = nullptr;
  NV_ENC_OUTPUT_PTR bitstream = nullptr;

 private:
  const NV_ENCODE_API_FUNCTION_LIST& api_;
  void* encoder_;
  bool input_locked_ = false;
  bool bitstream_locked_ = false;
};

}  // namespace

// Both timestamps come from the clock at construction, so update_bitrate cannot rebuild until one
// full spacing has passed.
NvencEncoder::NvencEncoder(EncodeSession session, Clock clock)
    : clock_(std::move(clock)),
      last_rebuild_(clock_()),
      created_at_(clock_()),
      session_(std::move(session)),
      bitrate_bps_(session_.settings().bitrate_bps),
      width_(session_.width()),
      height_(session_.height()),
      fps_(session_.settings().fps) {}

void NvencEncoder::replace_session(EncodeSession next) {
  session_ = std::move(next);  // the old session is destroyed before the new one takes its place
  last_rebuild_ = clock_();
  frames_since_rebuild_ = 0;
  // A new session produces its own SPS and PPS, so the old header must not be prepended to its
  // IDRs. Its input buffers are probed for their pitch again.
  stream_header_.reset();
  input_pitch_.reset();
}

Result<void> NvencEncoder::update_resolution(std::uint32_t width, std::uint32_t height) {
  // An unchanged size costs nothing; there is no session to reopen.
  if (width == width_ && height == height_) return {};
  // The new session keeps the current frame rate and bit rate and only the size changes.
  auto next = open_nvenc_session(session_.driver(), width, height, fps_, bitrate_bps_);
  if (!next) {
    return std::move(next).error().context("reconstruir sessão NVENC com nova resolução falhou");
  }
  replace_session(std::move(*next));
  width_ = width;
  height_ = height;
  return {};
}

Result<bool> NvencEncoder::update_bitrate(std::uint64_t target_bps) {
  const auto now = clock_();
  const RateBand& band = now - created_at_ < early_phase ? early_band : later_band;
  // The max with 1 avoids dividing by zero when the current rate is 0.
  const double ratio = static_cast<double>(target_bps) /
                       static_cast<double>(std::max<std::uint64_t>(bitrate_bps_, 1));
  // A target inside the band returns false before the time check, so such a target never rebuilds.
  if (ratio >= band.low && ratio <= band.high) return false;
  if (now - last_rebuild_ < band.spacing) return false;

  auto next = open_nvenc_session(session_.driver(), width_, height_, fps_, target_bps);
  if (!next) {
    return std::move(next).error().context("reconstruir sessão NVENC com novo bitrate falhou");
  }
  replace_session(std::move(*next));
  bitrate_bps_ = target_bps;
  return true;
}

Result<EncodedAccessUnit> NvencEncoder::encode_frame(std::span<const std::uint8_t> frame,
                                                     bool key_frame_request) {
  // For example, 1920x1080 gives 7680 bytes per row and 8,294,400 bytes expected.
  const std::size_t row_bytes = std::size_t{width_} * 4;
  const std::size_t expected = row_bytes * height_;
  if (frame.size() != expected) {
    return Error("frame de " + std::to_string(frame.size()) + " bytes não corresponde à sessão NVENC de " +
                 std::to_string(width_) + "x" + std::to_string(height_) + " (" +
                 std::to_string(expected) + " bytes)");
  }
  const NV_ENCODE_API_FUNCTION_LIST& api = session_.api();
  void* encoder = session_.encoder();
  // Declared before any buffer exists, so every return below releases whatever has been made so
  // far.
  FrameBuffers buffers(api, encoder);

  NV_ENC_CREATE_INPUT_BUFFER create_input{};
  create_input.version = NV_ENC_CREATE_INPUT_BUFFER_VER;
  create_input.width = session_.width();
  create_input.height = session_.height();
  create_input.bufferFmt = session_buffer_format;
  if (NVENCSTATUS s = api.nvEncCreateInputBuffer(encoder, &create_input); s != NV_ENC_SUCCESS) {
    return nvenc_error("criar input buffer NVENC falhou", s);
  }
  buffers.input = create_input.inputBuffer;

  // The pitch is learned once per session, by locking and unlocking the first input buffer, and
  // reused for later frames.
  if (!input_pitch_) {
    NV_ENC_LOCK_INPUT_BUFFER probe{};
    if (NVENCSTATUS s = buffers.lock_input(probe); s != NV_ENC_SUCCESS) {
      return nvenc_error("lock (probe de pitch) falhou", s);
    }
    buffers.unlock_input();
    input_pitch_ = probe.pitch;
  }

  NV_ENC_LOCK_INPUT_BUFFER lock{};
  if (NVENCSTATUS s = buffers.lock_input(lock); s != NV_ENC_SUCCESS) {
    return nvenc_error("lock do input buffer falhou", s);
  }
  const std::uint32_t pitch = *input_pitch_;
  if (pitch < row_bytes) {
    // A pitch narrower than a row would make the row copy overrun the buffer.
    return Error("pitch do input buffer NVENC (" + std::to_string(pitch) +
                 " bytes) menor que uma linha do frame (" + std::to_string(row_bytes) + " bytes)");
  }
  auto* destination = static_cast<std::uint8_t*>(lock.bufferDataPtr);
  // A packed pitch allows one block copy of the whole frame.
  if (pitch == static_cast<std::uint32_t>(width_ * 4u)) {
    std::memcpy(destination, frame.data(), frame.size());
  } else {
    // Bytes past each row's pixels stay zero.
    std::vector<std::uint8_t> padded(std::size_t{pitch} * height_, 0);
    for (std::size_t row = 0; row < height_; ++row) {
      std::memcpy(padded.data() + row * pitch, frame.data() + row * row_bytes, row_bytes);
    }
    std::memcpy(destination, padded.data(), padded.size());
  }
  // Unlocked explicitly before the buffer is passed to nvEncEncodePicture, not left to the
  // destructor.
  buffers.unlock_input();

  NV_ENC_CREATE_BITSTREAM_BUFFER create_output{};
  create_output.version = NV_ENC_CREATE_BITSTREAM_BUFFER_VER;
  if (NVENCSTATUS s = api.nvEncCreateBitstreamBuffer(encoder, &create_output); s != NV_ENC_SUCCESS) {
    return nvenc_error("criar bitstream de saída NVENC falhou", s);
  }
  buffers.bitstream = create_output.bitstreamBuffer;

  NV_ENC_PIC_PARAMS picture{};
  picture.version = NV_ENC_PIC_PARAMS_VER;
  picture.inputWidth = session_.width();
  picture.inputHeight = session_.height();
  picture.inputPitch = lock.pitch;
  picture.encodePicFlags = 0;
  picture.frameIdx = 0;
  picture.inputTimeStamp = 0;
  picture.inputDuration = 0;
  picture.inputBuffer = buffers.input;
  picture.outputBitstream = buffers.bitstream;
  picture.completionEvent = nullptr;
  picture.bufferFmt = session_buffer_format;
  picture.pictureStruct = NV_ENC_PIC_STRUCT_FRAME;
  // An IDR is chosen on request and for the first frame of every session, including sessions
  // opened by a rebuild.
  picture.pictureType = key_frame_request || frames_since_rebuild_ == 0 ? NV_ENC_PIC_TYPE_IDR
                                                                         : NV_ENC_PIC_TYPE_P;
  if (NVENCSTATUS s = api.nvEncEncodePicture(encoder, &picture); s != NV_ENC_SUCCESS) {
    return nvenc_error("codificar picture NVENC falhou", s);
  }

  NV_ENC_LOCK_BITSTREAM output{};
  if (NVENCSTATUS s = buffers.lock_bitstream(output); s != NV_ENC_SUCCESS) {
    return nvenc_error("lock do bitstream de saída falhou", s);
  }
  // The count rises only after a successful output lock, so a failure on the first frame keeps the
  // next one an IDR.
  ++frames_since_rebuild_;

  const auto* bytes = static_cast<const std::uint8_t*>(output.bitstreamBufferPtr);
  EncodedAccessUnit unit;
  unit.data.assign(bytes, bytes + output.bitstreamSizeInBytes);
  // delta follows the type NVENC reports, not the type that was requested.
  const bool idr = output.pictureType == NV_ENC_PIC_TYPE_IDR;
  // Only IDR units go through the stream-header rule; P units are returned as encoded.
  if (idr) unit.data = apply_stream_header(std::move(unit.data), stream_header_);
  unit.delta = !idr;
  return unit;
}

}  // namespace vorlune::nvenc
