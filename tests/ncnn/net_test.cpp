// The inference runner against numpy's computation of the same networks, and
// its handling of broken parameter and model files.
#include "ncnn/net.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "NcnnCases.h"

namespace {

// Shapes are compared first, and an ASSERT here returns only from this helper. Each element may
// differ by 1e-4 plus 1e-4 of the expected magnitude, so an expected 100 allows 0.0101. Only the
// first five mismatches are printed, but the final count covers all of them.
void ExpectClose(const ncnn::Mat& got, const ncnn::Mat& want, const std::string& what) {
  ASSERT_EQ(got.dims, want.dims) << what;
  ASSERT_EQ(got.w, want.w) << what;
  ASSERT_EQ(got.h, want.h) << what;
  ASSERT_EQ(got.c, want.c) << what;
  size_t wrong = 0;
  for (size_t i = 0; i < want.total(); ++i) {
    float tolerance = 1e-4f + 1e-4f * std::fabs(want.data[i]);
    // The negated test also counts NaN on either side as wrong, because every comparison with NaN
    // is false.
    if (!(std::fabs(got.data[i] - want.data[i]) <= tolerance)) {
      if (wrong++ < 5) ADD_FAILURE() << what << "[" << i << "]: " << got.data[i] << " != " << want.data[i];
    }
  }
  EXPECT_EQ(wrong, 0u) << what;
}

// Runs a case's network on its inputs and checks every expected blob.
void RunCase(ncnn::Net& net, const std::string& name) {
  std::vector<NcnnBlob> blobs = NcnnReadIo(name);
  // An empty list means the .io file was missing or broken, so the case fails rather than passing
  // with nothing checked.
  ASSERT_FALSE(blobs.empty()) << name;
  ncnn::Extractor ex = net.create_extractor();
  // All inputs are given before any extraction, because any output may depend on any input.
  for (const NcnnBlob& blob : blobs) {
    if (!blob.expected) {
      ASSERT_EQ(ex.input(blob.name.c_str(), blob.value), 0) << blob.name;
    }
  }
  for (const NcnnBlob& blob : blobs) {
    if (!blob.expected) continue;
    ncnn::Mat out;
    ASSERT_EQ(ex.extract(blob.name.c_str(), out), 0) << name << ": " << blob.name;
    ExpectClose(out, blob.value, name + ": " + blob.name);
  }
}

// Each parameter is a case name read from cases.txt.
class NcnnReference : public testing::TestWithParam<std::string> {};

TEST_P(NcnnReference, OutputsMatchNumpyFromFiles) {
  ncnn::Net net;
  ASSERT_EQ(net.load_param(NcnnCasePath(GetParam(), ".param").c_str()), 0);
  ASSERT_EQ(net.load_model(NcnnCasePath(GetParam(), ".bin").c_str()), 0);
  RunCase(net, GetParam());
}

TEST_P(NcnnReference, OutputsMatchNumpyFromMemory) {
  std::vector<uint8_t> text = NcnnReadBytes(NcnnCasePath(GetParam(), ".param"));
  // load_param_mem reads a NUL-terminated string, hence the zero byte appended to the file's
  // bytes.
  text.push_back(0);
  std::vector<uint8_t> model = NcnnReadBytes(NcnnCasePath(GetParam(), ".bin"));
  ncnn::Net net;
  ASSERT_EQ(net.load_param_mem(reinterpret_cast<const char*>(text.data())), 0);
  ASSERT_EQ(net.load_model(model.data(), model.size()), 0);
  RunCase(net, GetParam());
}

// Each case name also becomes the test name's suffix, so gtest needs it to be made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, NcnnReference, testing::ValuesIn(NcnnCaseNames()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(NcnnNet, ExtractingTwiceAndPartialNetworksRunOnlyWhatIsNeeded) {
  ncnn::Net net;
  // One input blob "data" feeds AbsVal into "a" and ReLU into "r": input -1, 2, -3 gives 1, 2, 3
  // and 0, 2, 0.
  ASSERT_EQ(net.load_param_mem("7767517\n3 3\nInput in 0 1 data\nAbsVal abs 1 1 data a\nReLU relu 1 1 data r\n"), 0);
  // Neither layer reads weights, so an empty model loads.
  ASSERT_EQ(net.load_model(nullptr, 0), 0);
  ncnn::Mat in(3);
  in.data = {-1.f, 2.f, -3.f};
  ncnn::Extractor ex = net.create_extractor();
  ASSERT_EQ(ex.input("data", in), 0);
  ncnn::Mat out;
  ASSERT_EQ(ex.extract("a", out), 0);
  EXPECT_EQ(out.data, (std::vector<float>{1.f, 2.f, 3.f}));
  // The same extractor answers a repeated request and then a different one.
  ASSERT_EQ(ex.extract("a", out), 0);
  ASSERT_EQ(ex.extract("r", out), 0);
  EXPECT_EQ(out.data, (std::vector<float>{0.f, 2.f, 0.f}));
  // A blob may be given directly, skipping the layer that makes it.
  ncnn::Extractor direct = net.create_extractor();
  // When "a" is given as an input, extracting it returns the given -1, 2, -3 rather than their
  // absolute values.
  ASSERT_EQ(direct.input("a", in), 0);
  ASSERT_EQ(direct.extract("a", out), 0);
  EXPECT_EQ(out.data, in.data);
}

// Each text must be refused by load_param_mem. The model load that follows must also fail, even
// with no bytes to read. A missing file and a null text are refused too.
TEST(NcnnNet, BrokenParameterTextsAreRefused) {
  const char* broken[] = {
      "",
      "7767516\n1 1\nInput in 0 1 data\n",                                         // wrong magic
      "7767517\n2 2\nInput in 0 1 data\n",                                         // fewer layer lines than declared
      "7767517\n1 2\nInput in 0 1 data\n",                                         // wrong blob count
      "7767517\n2 2\nInput in 0 1 data\nSoftmax s 1 1 data o\n",                   // a type the runner lacks
      "7767517\n2 2\nInput in 0 1 data\nAbsVal a 1 1 other o\n",                   // a blob nobody makes
      "7767517\n2 1\nInput in 0 1 data\nAbsVal a 1 1 data data\n",                 // a blob made twice
      "7767517\n2 2\nInput in 0 1 data\nAbsVal a 2 1 data\n",                      // line shorter than its blobs
      "7767517\n2 2\nInput in 0 1 data\nAbsVal a 0 1 o\n",                         // AbsVal without its input
      "7767517\n2 2\nInput in 0 1 data\nReLU r 1 1 data o 0=x\n",                  // a bad number
      "7767517\n2 2\nInput in 0 1 data\nReLU r 1 1 data o 0\n",                    // no '='
      "7767517\n2 2\nInput in 0 1 data\nSlice s 1 1 data o -23300=3,1,2\n",        // short array
      "7767517\n2 2\nInput in 0 1 data\nConvolution c 1 1 data o 0=2 1=3 6=17\n",  // weights do not fit
      "7767517\n2 2\nInput in 0 1 data\nConvolution c 1 1 data o 0=2 1=3 6=18 8=1\n",  // int8
      "7767517\n2 2\nInput in 0 1 data\nPooling p 1 1 data o 0=0 1=0\n",               // no window
      "7767517\n2 2\nInput in 0 1 data\nConvolution c 1 1 data o 0=1 1=1 6=1 9=3\n",   // clip without bounds
  };
  for (const char* text : broken) {
    ncnn::Net net;
    EXPECT_EQ(net.load_param_mem(text), -1) << text;
    EXPECT_EQ(net.load_model(nullptr, 0), -1) << text;
  }
  ncnn::Net net;
  EXPECT_EQ(net.load_param("/nonexistent/net.param"), -1);
  EXPECT_EQ(net.load_param_mem(nullptr), -1);
}

TEST(NcnnNet, ShortOrInt8ModelFilesAreRefused) {
  const char* text = "7767517\n2 2\nInput in 0 1 data\nConvolution c 1 1 data o 0=1 1=1 5=1 6=2\n";
  // Encodes v as four little-endian bytes.
  auto u32 = [](uint32_t v) {
    return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                static_cast<uint8_t>(v >> 24)};
  };
  // The accepted model is a zero four-byte tag followed by three floats, 16 bytes in all.
  std::vector<uint8_t> complete = u32(0);
  for (float v : {1.f, 2.f, 0.5f}) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    std::vector<uint8_t> b = u32(bits);
    complete.insert(complete.end(), b.begin(), b.end());
  }
  ncnn::Net net;
  ASSERT_EQ(net.load_param_mem(text), 0);
  ASSERT_EQ(net.load_model(complete.data(), complete.size()), 0);
  // Every shorter length, from 0 to 15 bytes, must be refused.
  for (size_t cut = 0; cut < complete.size(); ++cut) EXPECT_EQ(net.load_model(complete.data(), cut), -1) << cut;
  // Other leading tags followed by too few bytes must be refused as well.
  std::vector<uint8_t> half = u32(0x01306B47);
  half.push_back(0);  // one byte of two fp16 values
  EXPECT_EQ(net.load_model(half.data(), half.size()), -1);
  std::vector<uint8_t> int8 = u32(0x000D4B38);
  int8.insert(int8.end(), {1, 2, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(net.load_model(int8.data(), int8.size()), -1);
  std::vector<uint8_t> table = u32(0x04030201);
  table.resize(4 + 100);  // the 256-float table is cut short
  EXPECT_EQ(net.load_model(table.data(), table.size()), -1);
  EXPECT_EQ(net.load_model("/nonexistent/net.bin"), -1);
}

TEST(NcnnNet, InputsThatDoNotFitFailTheExtraction) {
  ncnn::Net net;
  // The first text is refused, so net has no parameters, and the second text must then load into
  // the same object.
  ASSERT_EQ(net.load_param_mem("7767517\n3 4\nInput in 0 1 data\nInput in2 0 1 other\n"
                               "Eltwise e 2 2 data other sum\n"),
            -1);  // Eltwise makes one blob
  ASSERT_EQ(net.load_param_mem("7767517\n4 4\nInput in 0 1 data\nInput in2 0 1 other\n"
                               "Eltwise e 2 1 data other sum 0=1\nConvolution c 1 1 data conv 0=1 1=3 6=18\n"),
            0);
  // A zero four-byte tag plus 18 zero floats fills the convolution's weights: 18 = 1 output × 2
  // channels × a 3×3 kernel.
  std::vector<uint8_t> weights(4 + 18 * 4, 0);
  ASSERT_EQ(net.load_model(weights.data(), weights.size()), 0);
  ncnn::Mat out;
  {
    // Extracting without the required inputs fails, an unknown name fails both as input and as
    // output, and an empty Mat is refused as an input.
    ncnn::Extractor ex = net.create_extractor();
    EXPECT_EQ(ex.extract("sum", out), -1);  // inputs not given
    EXPECT_EQ(ex.extract("nothing", out), -1);
    EXPECT_EQ(ex.input("nothing", ncnn::Mat(2)), -1);
    EXPECT_EQ(ex.input("data", ncnn::Mat()), -1);
  }
  {
    ncnn::Extractor ex = net.create_extractor();
    ASSERT_EQ(ex.input("data", ncnn::Mat(4, 4, 1)), 0);
    ASSERT_EQ(ex.input("other", ncnn::Mat(4, 3, 1)), 0);
    EXPECT_EQ(ex.extract("sum", out), -1);  // shapes differ
  }
  {
    ncnn::Extractor ex = net.create_extractor();
    ASSERT_EQ(ex.input("data", ncnn::Mat(4, 4, 3)), 0);
    EXPECT_EQ(ex.extract("conv", out), -1);  // 3 channels for weights of 2
    // The same extractor accepts a new value for "data"; a 1×1 input with the right 2 channels
    // still fails against the 3×3 kernel.
    ASSERT_EQ(ex.input("data", ncnn::Mat(1, 1, 2)), 0);
    EXPECT_EQ(ex.extract("conv", out), -1);  // smaller than the kernel
  }
  ncnn::Net unloaded;
  // An extractor from a net that never loaded parameters fails any extraction.
  ncnn::Extractor ex = unloaded.create_extractor();
  EXPECT_EQ(ex.extract("data", out), -1);
}

}  // namespace
