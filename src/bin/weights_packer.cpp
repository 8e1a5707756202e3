// weights_packer <pytorch_model.bin> <out.safetensors>: turns the visual
// model's PyTorch checkpoint into the half-precision safetensors file the
// application downloads: every 32-bit float tensor rounded to 16 bits, every
// other tensor copied as it is, names unchanged.
#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "bin/cli.hpp"
#include "visual/clip_tensors.hpp"

namespace fs = std::filesystem;

namespace {

double megabytes(const fs::path& p) {
  std::error_code ec;
  auto size = fs::file_size(p, ec);
  return ec ? 0.0 : static_cast<double>(size) / 1048576.0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) cli::usage("usage: weights-packer <pytorch_model.bin> <out.safetensors>");
  fs::path input = argv[1];
  std::string output = argv[2];

  auto tensors = clip::read_checkpoint(input);
  if (!tensors) cli::fatal("lecture des poids PyTorch", tensors.error());
  fmt::print("{} tenseurs lus\n", tensors->size());
  std::fflush(stdout);

  std::map<std::string, clip::HostTensor> table;
  size_t converted = 0;
  for (auto& [name, tensor] : *tensors) {
    if (tensor.dtype == "F32") {
      tensor = clip::to_f16(tensor);
      ++converted;
    }
    // A name given twice keeps its later tensor.
    table.insert_or_assign(name, std::move(tensor));
  }
  tensors->clear();

  auto written = clip::write_safetensors(output, table);
  if (!written) cli::fatal("écriture safetensors", written.error());
  fmt::print("{} tenseurs convertis en f16 → {}\n", converted, output);
  fmt::print("{:.0f} Mo → {:.0f} Mo\n", megabytes(input), megabytes(output));
  return 0;
}
