/*
 * A test double for Driver. Its fake CUDA and NVENC functions record arguments and call order in
 * the single active FakeDriver, return scripted statuses, and track which contexts, encoders,
 * buffers and locks are alive. Every fake goes through enter, which logs the call name and returns
 * a failure set up with fail once a given number of successful calls has passed. Plain function
 * pointers carry no state, so the fakes reach the driver through active_fake, which the
 * constructor sets and the destructor clears. nothing_alive then shows whether everything taken
 * was given back.
 */
#include "fake_driver.hpp"

#include <cstdlib>
#include <cstring>

namespace vorlune::cuda::testing {
namespace {

// At most one FakeDriver exists at a time; the constructor aborts on a second one.
FakeDriver* active_fake = nullptr;

// Aborts when no fake is alive, so a stray call after the test's driver has gone stops the
// process.
FakeDriver& fake() { return FakeDriver::active(); }

// Misuse of the API is recorded rather than asserted, so that release builds see it too.
#define FAKE_EXPECT(condition) \
  if (!(condition)) fake().misuse.push_back(std::string(__func__) + ": " #condition)

// Scripted statuses are plain ints cast to each API's status type, so 0 means success for both
// APIs.
CUresult cuda_status(const char* call) { return static_cast<CUresult>(fake().enter(call)); }
NVENCSTATUS nvenc_status(const char* call) { return static_cast<NVENCSTATUS>(fake().enter(call)); }

CUresult CUDAAPI fake_cu_init(unsigned int flags) {
  // Nonzero flags return status 1 before enter runs, so such a call is neither logged nor
  // scripted.
  if (flags != 0) return static_cast<CUresult>(1);
  return cuda_status("cuInit");
}
CUresult CUDAAPI fake_cu_device_get(CUdevice* device, int ordinal) {
  auto r = cuda_status("cuDeviceGet");
  // Device handles are 100 plus the ordinal, so ordinal 0 gives device 100.
  if (r == CUDA_SUCCESS) *device = 100 + ordinal;
  return r;
}
CUresult CUDAAPI fake_cu_primary_retain(CUcontext* context, CUdevice device) {
  auto r = cuda_status("cuDevicePrimaryCtxRetain");
  // The context handle is an integer made from the device, 0xC0000 + device, and is only compared,
  // never dereferenced.
  if (r != CUDA_SUCCESS) return r;
  *context = reinterpret_cast<CUcontext>(static_cast<std::uintptr_t>(0xC0000 + device));
  // Each successful retain raises the count that release lowers, so nothing_alive sees a reference
  // that was never released.
  ++fake().retained_contexts;
  return r;
}
CUresult CUDAAPI fake_cu_primary_release(CUdevice) {
  auto r = cuda_status("cuDevicePrimaryCtxRelease");
  --fake().retained_contexts;  // the reference is gone whatever the driver says
  return r;
}
CUresult CUDAAPI fake_cu_set_current(CUcontext context) {
  auto r = cuda_status("cuCtxSetCurrent");
  // Only successful calls are logged, in call order.
  if (r == CUDA_SUCCESS) fake().made_current.push_back(context);
  return r;
}
// Only 100 gets a real name, every other value reads as CUDA_ERROR_FAKE, and the call itself
// always succeeds.
CUresult CUDAAPI fake_cu_error_name(CUresult result, const char** name) {
  *name = static_cast<int>(result) == 100 ? "CUDA_ERROR_NO_DEVICE" : "CUDA_ERROR_FAKE";
  return CUDA_SUCCESS;
}

NVENCSTATUS NVENCAPI fake_open(NV_ENC_OPEN_ENCODE_SESSION_EX_PARAMS* params, void** encoder) {
  FakeDriver& f = fake();
  // Parameters are recorded before the scripted status applies, so a test can inspect even an open
  // that fails.
  f.opens.push_back(*params);
  auto r = nvenc_status("nvEncOpenEncodeSessionEx");
  // With open_returns_handle_on_failure set, a failing open still hands out a handle, and that
  // handle counts as open until it is destroyed.
  if (r == NV_ENC_SUCCESS || f.open_returns_handle_on_failure) {
    *encoder = f.next_handle();
    f.open_encoders.insert(*encoder);
  } else {
    *encoder = nullptr;
  }
  return r;
}
NVENCSTATUS NVENCAPI fake_preset(void* encoder, GUID encode, GUID preset, NV_ENC_TUNING_INFO tuning,
                                 NV_ENC_PRESET_CONFIG* config) {
  FakeDriver& f = fake();
  FAKE_EXPECT(f.open_encoders.count(encoder));
  // Records the version the caller set on the outer struct, along with the GUIDs and the tuning.
  f.preset_queries.push_back({encode, preset, tuning, config->version});
  auto r = nvenc_status("nvEncGetEncodePresetConfigEx");
  if (r != NV_ENC_SUCCESS) return r;
  // The driver fills the configuration but leaves its version as the caller set it.
  const std::uint32_t config_version = config->presetCfg.version;
  config->presetCfg = f.preset;
  config->presetCfg.version = config_version;
  return r;
}
NVENCSTATUS NVENCAPI fake_initialize(void* encoder, NV_ENC_INITIALIZE_PARAMS* params) {
  FakeDriver& f = fake();
  FAKE_EXPECT(f.open_encoders.count(encoder));
  f.initializations.push_back(*params);
  // A null encodeConfig records a zeroed config, which keeps this list the same length as
  // initializations.
  f.initialized_configs.push_back(params->encodeConfig ? *params->encodeConfig : NV_ENC_CONFIG{});
  return nvenc_status("nvEncInitializeEncoder");
}
NVENCSTATUS NVENCAPI fake_create_input(void* encoder, NV_ENC_CREATE_INPUT_BUFFER* params) {
  FakeDriver& f = fake();
  FAKE_EXPECT(f.open_encoders.count(encoder));
  // record gates the heavier logs; enter checks it too, before logging a call name.
  if (f.record) f.input_creations.push_back(*params);
  auto r = nvenc_status("nvEncCreateInputBuffer");
  if (r != NV_ENC_SUCCESS) return r;
  void* handle = f.next_handle();
  FakeDriver::InputBuffer buffer;
  buffer.width = params->width;
  buffer.height = params->height;
  // A nonzero f.pitch replaces the packed width × 4 pitch, which lets a test give rows padding.
  buffer.pitch = f.pitch != 0 ? f.pitch : params->width * 4;
  // Filled with a marker, so that bytes the encoder should have written stand out.
  buffer.memory.assign(std::size_t{buffer.pitch} * buffer.height, 0xEE);
  // The handle keys both the memory map and the live set, and goes back to the caller through
  // params.
  f.input_memory[handle] = std::move(buffer);
  f.input_buffers.insert(handle);
  params->inputBuffer = handle;
  return r;
}
NVENCSTATUS NVENCAPI fake_destroy_input(void* encoder, NV_ENC_INPUT_PTR buffer) {
  FakeDriver& f = fake();
  FAKE_EXPECT(f.open_encoders.count(encoder));
  auto r = nvenc_status("nvEncDestroyInputBuffer");
  // The buffer is removed whatever status was scripted. Destroying one that is still locked is
  // recorded as misuse.
  FAKE_EXPECT(!f.locked_inputs.count(buffer));
  f.input_buffers.erase(buffer);
  f.input_memory.erase(buffer);
  return r;
}
NVENCSTATUS NVENCAPI fake_lock_input(void* encoder, NV_ENC_LOCK_INPUT_BUFFER* params) {
  FakeDriver& f = fake();
  FAKE_EXPECT(f.open_encoders.count(encoder));
  auto r = nvenc_status("nvEncLockInputBuffer");
  if (r != NV_ENC_SUCCESS) return r;
  // at() throws for a handle that was never created or was already destroyed.
  auto& buffer = f.input_memory.at(params->inputBuffer);
  // A second lock without an unlock in between is recorded as misuse.
  FAKE_EXPECT(!f.locked_inputs.count(params->inputBuffer));
  f.locked_inputs.insert(params->inputBuffer);
  params->bufferDataPtr = buffer.memory.data();
  params->pitch = buffer.pitch;
  return r;
}
NVENCSTATUS NVENCAPI fake_unlock_input(void* encoder, NV_ENC_INPUT_PTR buffer) {
  FakeDriver& f = fake();
  FAKE_EXPECT(f.open_encoders.count(encoder));
  auto r = nvenc_status("nvEncUnlockInputBuffer");
  // The lock is cleared whatever status was scripted.
  f.locked_inputs.erase(buffer);
  return r;
}
NVENCSTATUS NVENCAPI fake_create_bitstream(void* encoder, NV_ENC_CREATE_BITSTREAM_BUFFER* params) {
  FakeDriver& f = fake();
  FAKE_EXPECT(f.open_encoders.count(encoder));
  auto r = nvenc_status("nvEncCreateBitstreamBuffer");
  if (r != NV_ENC_SUCCESS) return r;
  params->bitstreamBuffer = f.next_handle();
  f.bitstream_buffers.insert(params->bitstreamBuffer);
  return r;
}
NVENCSTATUS NVENCAPI fake_destroy_bitstream(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
  FakeDriver& f = fake();
  FAKE_EXPECT(f.open_encoders.count(encoder));
  auto r = nvenc_status("nvEncDestroyBitstreamBuffer");
  FAKE_EXPECT(!f.locked_bitstreams.count(buffer));
  f.bitstream_buffers.erase(buffer);
  f.bitstream_output.erase(buffer);
  return r;
}
NVENCSTATUS NVENCAPI fake_encode(void* encoder, NV_ENC_PIC_PARAMS* params) {
  FakeDriver& f = fake();
  FAKE_EXPECT(f.open_encoders.count(encoder));
  if (f.record) f.pictures.push_back(*params);
  // End-of-stream pictures log under their own call name, so a test can fail them alone. They
  // produce no output.
  const bool eos = (params->encodePicFlags & NV_ENC_PIC_FLAG_EOS) != 0;
  auto r = nvenc_status(eos ? "nvEncEncodePicture:eos" : "nvEncEncodePicture");
  if (eos || r != NV_ENC_SUCCESS) return r;
  auto input = f.input_memory.find(params->inputBuffer);
  // Snapshots the input buffer's bytes as they were when encoding was requested, or an empty
  // vector for an unknown handle.
  if (f.record) f.encoded_inputs.push_back(input != f.input_memory.end() ? input->second.memory
                                                           : std::vector<std::uint8_t>{});
  // Output comes from the replaceable produce hook and is stored under the bitstream handle for
  // the next lock.
  f.bitstream_output[params->outputBitstream] = f.produce(*params);
  return r;
}
NVENCSTATUS NVENCAPI fake_lock_bitstream(void* encoder, NV_ENC_LOCK_BITSTREAM* params) {
  FakeDriver& f = fake();
  FAKE_EXPECT(f.open_encoders.count(encoder));
  auto r = nvenc_status("nvEncLockBitstream");
  if (r != NV_ENC_SUCCESS) return r;
  // operator[] supplies an empty output for a buffer that was never encoded into, so locking it
  // reports size 0.
  auto& output = f.bitstream_output[params->outputBitstream];
  f.locked_bitstreams.insert(params->outputBitstream);
  params->bitstreamBufferPtr = output.bytes.data();
  // The pointer refers to the fake's own vector and is valid only until that buffer is encoded
  // into again or destroyed.
  params->bitstreamSizeInBytes = static_cast<std::uint32_t>(output.bytes.size());
  params->pictureType = output.picture_type;
  return r;
}
NVENCSTATUS NVENCAPI fake_unlock_bitstream(void* encoder, NV_ENC_OUTPUT_PTR buffer) {
  FakeDriver& f = fake();
  FAKE_EXPECT(f.open_encoders.count(encoder));
  auto r = nvenc_status("nvEncUnlockBitstream");
  f.locked_bitstreams.erase(buffer);
  return r;
}
NVENCSTATUS NVENCAPI fake_destroy_encoder(void* encoder) {
  FakeDriver& f = fake();
  auto r = nvenc_status("nvEncDestroyEncoder");
  // The encoder is erased whatever status was scripted. Buffers created on it are not checked
  // here; nothing_alive reports them.
  f.open_encoders.erase(encoder);
  return r;
}

FakeOutput default_output(const NV_ENC_PIC_PARAMS& params) {
  // IDR pictures get a longer fixed byte sequence. Any other picture gets a short one and echoes
  // the picture type it asked for.
  if (params.pictureType == NV_ENC_PIC_TYPE_IDR) {
    return {{0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0, 0, 1, 0x65,
             0x88, 0x84, 0x00},
            NV_ENC_PIC_TYPE_IDR};
  }
  return {{0, 0, 0, 1, 0x41, 0x9A, 0x02}, params.pictureType};
}

}  // namespace

// Sets many fields to distinctive values, so a test can tell which ones the encoder kept from the
// preset and which it replaced.
NV_ENC_CONFIG recognisable_preset() {
  NV_ENC_CONFIG c{};
  c.profileGUID = NV_ENC_H264_PROFILE_BASELINE_GUID;
  c.gopLength = 250;
  c.frameIntervalP = 1;
  c.rcParams.rateControlMode = NV_ENC_PARAMS_RC_CBR;
  c.rcParams.averageBitRate = 11;
  c.rcParams.maxBitRate = 22;
  c.rcParams.vbvBufferSize = 4444;
  c.rcParams.vbvInitialDelay = 5555;
  c.rcParams.enableAQ = 0;
  c.rcParams.enableLookahead = 1;
  c.rcParams.enableTemporalAQ = 1;
  c.rcParams.zeroReorderDelay = 1;
  c.rcParams.aqStrength = 3;
  c.rcParams.lookaheadDepth = 7;
  c.rcParams.targetQuality = 30;
  c.rcParams.targetQualityLSB = 5;
  c.rcParams.multiPass = NV_ENC_MULTI_PASS_DISABLED;
  c.encodeCodecConfig.h264Config.idrPeriod = 99;
  c.encodeCodecConfig.h264Config.repeatSPSPPS = 0;
  c.encodeCodecConfig.h264Config.outputAUD = 1;
  return c;
}

FakeDriver::FakeDriver() : preset(recognisable_preset()), produce(default_output) {
  if (active_fake != nullptr) std::abort();  // one fake at a time
  active_fake = this;
  cuda_.cuInit = fake_cu_init;
  cuda_.cuDeviceGet = fake_cu_device_get;
  cuda_.cuDevicePrimaryCtxRetain = fake_cu_primary_retain;
  cuda_.cuDevicePrimaryCtxRelease = fake_cu_primary_release;
  cuda_.cuCtxSetCurrent = fake_cu_set_current;
  cuda_.cuGetErrorName = fake_cu_error_name;

  // Stamped with the same struct version that look_up_nvenc sets before creating an instance.
  nvenc_.version = NV_ENCODE_API_FUNCTION_LIST_VER;
  nvenc_.nvEncOpenEncodeSessionEx = fake_open;
  nvenc_.nvEncGetEncodePresetConfigEx = fake_preset;
  nvenc_.nvEncInitializeEncoder = fake_initialize;
  nvenc_.nvEncCreateInputBuffer = fake_create_input;
  nvenc_.nvEncDestroyInputBuffer = fake_destroy_input;
  nvenc_.nvEncLockInputBuffer = fake_lock_input;
  nvenc_.nvEncUnlockInputBuffer = fake_unlock_input;
  nvenc_.nvEncCreateBitstreamBuffer = fake_create_bitstream;
  nvenc_.nvEncDestroyBitstreamBuffer = fake_destroy_bitstream;
  nvenc_.nvEncEncodePicture = fake_encode;
  nvenc_.nvEncLockBitstream = fake_lock_bitstream;
  nvenc_.nvEncUnlockBitstream = fake_unlock_bitstream;
  nvenc_.nvEncDestroyEncoder = fake_destroy_encoder;
}

FakeDriver::~FakeDriver() { active_fake = nullptr; }

FakeDriver& FakeDriver::active() {
  if (active_fake == nullptr) std::abort();
  return *active_fake;
}

Result<const CudaFunctions*> FakeDriver::cuda() {
  // Checked on every call, so a test may set or clear the error between calls.
  if (cuda_load_error) return *cuda_load_error;
  return &cuda_;
}

Result<const NV_ENCODE_API_FUNCTION_LIST*> FakeDriver::nvenc() {
  // Logged whether or not record is set.
  calls.push_back("nvenc lookup");
  if (nvenc_load_error) return *nvenc_load_error;
  return &nvenc_;
}

void FakeDriver::fail(const std::string& call, int status, int skip) {
  // A later fail for the same call replaces the earlier script.
  failures_[call] = {status, skip};
}

int FakeDriver::enter(const std::string& call) {
  if (record) calls.push_back(call);
  auto failure = failures_.find(call);
  if (failure == failures_.end()) return 0;
  // The skip count is used up on successes first; after that every call returns the status until
  // it is replaced. For example, fail("cuInit", 100, 1) lets the first cuInit succeed, and the
  // second and all later ones return 100.
  if (failure->second.second > 0) {
    --failure->second.second;
    return 0;
  }
  return failure->second.first;
}

// Covers contexts, encoders, buffers and locks. The recorded call and argument logs are not part
// of the check.
bool FakeDriver::nothing_alive() const {
  return retained_contexts == 0 && open_encoders.empty() && input_buffers.empty() &&
         bitstream_buffers.empty() && locked_inputs.empty() && locked_bitstreams.empty();
}

}  // namespace vorlune::cuda::testing
