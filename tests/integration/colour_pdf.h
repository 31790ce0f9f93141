// A small PDF of one page in strong colours, and how much colour a printed
// PDF shows when poppler renders it.
#pragma once
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace colourtest {

// A PDF of the objects given (numbered from 1, the first the catalog).
inline std::string pdfOf(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char entry[32];
  for (size_t o : offsets) {
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", o);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// Red, green and blue bands on a Letter page, written into `folder`.
inline std::string colourPDF(const std::filesystem::path& folder) {
  const std::string path = (folder / "colour.pdf").string();
  const std::string content =
      "1 0 0 rg 72 500 468 100 re f 0 0.8 0 rg 72 350 468 100 re f 0 0 1 rg 72 200 468 100 re f\n";
  std::ofstream(path, std::ios::binary) << pdfOf(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << >> >>",
       "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream"});
  return path;
}

// The largest difference between two colour channels of any pixel of a
// page of the PDF at 20 dpi: 0 for a grey page, about 200 for the bands
// above; -1 when it cannot be rendered.
inline int mostColour(const std::string& pdf, int page = 1) {
  const std::string stem = pdf + "-colour", n = std::to_string(page);
  if (std::system(("pdftoppm -r 20 -f " + n + " -l " + n + " -singlefile '" + pdf + "' '" + stem + "' 2>/dev/null")
                      .c_str()) != 0)
    return -1;
  FILE* in = std::fopen((stem + ".ppm").c_str(), "rb");
  int width = 0, height = 0, maximum = 0, most = -1;
  if (in && std::fscanf(in, "P6 %d %d %d", &width, &height, &maximum) == 3 && std::fgetc(in) != EOF) {
    most = 0;
    unsigned char rgb[3];
    for (long i = 0; i < long(width) * height && std::fread(rgb, 1, 3, in) == 3; ++i)
      most = std::max({most, std::abs(rgb[0] - rgb[1]), std::abs(rgb[1] - rgb[2]), std::abs(rgb[0] - rgb[2])});
  }
  if (in) std::fclose(in);
  std::remove((stem + ".ppm").c_str());
  return most;
}

}  // namespace colourtest
