// The VBA module examples/MixfitModel.bas against mixfit.h: its types must
// put every member where the C structs have it, as 32-bit VBA lays a type
// out (members aligned to at most 4 bytes) and as 64-bit VBA does (at most
// 8), and it must declare only entries that MIXFITM.dll exports. Excel
// cannot run here; a type that differs would hand the DLL a model whose
// fields it misreads, or a report it writes beyond.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mixfit.h"

namespace {

// The file's text with Windows line ends made plain ones.
std::string read_text(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

const std::string bas_path = std::string(MIXFIT_SOURCE_DIR) + "/examples/MixfitModel.bas";

struct Member {
  std::string name;
  size_t offset;
  size_t size;
};

// One member line of a type, comment stripped: "name As Type" or
// "name(0 To last) As Type". False when it reads otherwise.
bool read_member(const std::string &line, std::string &name, size_t &count, std::string &type) {
  std::istringstream words(line);
  std::vector<std::string> w;
  for (std::string word; words >> word;) w.push_back(word);
  count = 1;
  if (w.size() == 3 && w[1] == "As") {
    name = w[0];
    type = w[2];
  } else if (w.size() == 5 && w[1] == "To" && w[3] == "As" && w[0].find("(0") == w[0].size() - 2 &&
             w[2].back() == ')') {
    name = w[0].substr(0, w[0].size() - 2);
    count = std::stoul(w[2]) + 1;
    type = w[4];
  } else {
    return false;
  }
  return type == "Long" || type == "Single" || type == "Double";
}

// The members of `Public Type name` with their offsets and sizes, VBA's
// Long 4 bytes, Single 4 and Double 8, each aligned to the smaller of its
// element's size and pack; the type's size rounded up to its widest
// alignment.
std::vector<Member> vba_layout(const std::string &bas, const std::string &name, size_t pack, size_t &type_size) {
  std::vector<Member> members;
  const size_t start = bas.find("Public Type " + name + "\n");
  if (start == std::string::npos) ADD_FAILURE() << "no type " << name;
  std::istringstream lines(bas.substr(start == std::string::npos ? bas.size() : start));
  std::string line;
  std::getline(lines, line);
  size_t offset = 0, widest = 1;
  while (std::getline(lines, line) && line.rfind("End Type", 0) != 0) {
    line = line.substr(0, line.find('\''));
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::string member, type;
    size_t count = 0;
    if (!read_member(line, member, count, type)) {
      ADD_FAILURE() << "unreadable member of " << name << ": " << line;
      continue;
    }
    const size_t element = type == "Double" ? 8 : 4;
    const size_t align = std::min(element, pack);
    widest = std::max(widest, align);
    offset = (offset + align - 1) / align * align;
    members.push_back({member, offset, element * count});
    offset += element * count;
  }
  type_size = (offset + widest - 1) / widest * widest;
  return members;
}

#define C_MEMBER(type, field, vba_name) Member{vba_name, offsetof(type, field), sizeof(type::field)}

const std::vector<Member> c_model = {
    C_MEMBER(mixfit_model, size, "size"),
    C_MEMBER(mixfit_model, precision, "precision"),
    C_MEMBER(mixfit_model, bins, "bins"),
    C_MEMBER(mixfit_model, mean_steps, "mean_steps"),
    C_MEMBER(mixfit_model, tolerance, "tolerance"),
    C_MEMBER(mixfit_model, errors, "errors"),
    C_MEMBER(mixfit_model, whole_start, "whole_start"),
    C_MEMBER(mixfit_model, fixed, "fixed"),
    C_MEMBER(mixfit_model, sigma_group, "sigma_group"),
    C_MEMBER(mixfit_model, background, "background"),
    C_MEMBER(mixfit_model, fixed_background, "fixed_background"),
    C_MEMBER(mixfit_model, reserved, "reserved"),
    C_MEMBER(mixfit_model, outside, "outside"),
    C_MEMBER(mixfit_model, reserved3, "reserved3"),
    C_MEMBER(mixfit_model, underflow, "underflow"),
    C_MEMBER(mixfit_model, overflow, "overflow"),
    C_MEMBER(mixfit_model, goal, "goal"),
};

const std::vector<Member> c_report = {
    C_MEMBER(mixfit_report, method, "method"),
    C_MEMBER(mixfit_report, stop, "stop_code"),
    C_MEMBER(mixfit_report, accepted, "accepted"),
    C_MEMBER(mixfit_report, tries, "tries"),
    C_MEMBER(mixfit_report, start_measure, "start_measure"),
    C_MEMBER(mixfit_report, final_measure, "final_measure"),
    C_MEMBER(mixfit_report, lambda, "lambda"),
    C_MEMBER(mixfit_report, dof, "dof"),
    C_MEMBER(mixfit_report, chi2, "chi2"),
    C_MEMBER(mixfit_report, loglik, "loglik"),
    C_MEMBER(mixfit_report, se_sigma, "se_sigma"),
    C_MEMBER(mixfit_report, se_mean, "se_mean"),
    C_MEMBER(mixfit_report, se_area, "se_area"),
    C_MEMBER(mixfit_report, measure, "measure"),
    C_MEMBER(mixfit_report, nfree, "nfree"),
    C_MEMBER(mixfit_report, reserved, "reserved"),
    C_MEMBER(mixfit_report, covariance, "covariance"),
    C_MEMBER(mixfit_report, se_background, "se_background"),
    C_MEMBER(mixfit_report, held, "held"),
    C_MEMBER(mixfit_report, reserved2, "reserved2"),
    C_MEMBER(mixfit_report, edm, "edm"),
};

struct LayoutCase {
  const char *vba_type;
  const std::vector<Member> *c_members;
  size_t c_size;
  size_t pack;  // 4: 32-bit VBA, 8: 64-bit VBA
};

class VbaLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(VbaLayout, EveryMemberWhereTheCStructHasIt) {
  const LayoutCase &c = GetParam();
  size_t vba_size = 0;
  const std::vector<Member> vba = vba_layout(read_text(bas_path), c.vba_type, c.pack, vba_size);
  ASSERT_EQ(vba.size(), c.c_members->size()) << c.vba_type << " has other members than the C struct";
  for (size_t i = 0; i < vba.size(); ++i) {
    const Member &want = (*c.c_members)[i];
    EXPECT_EQ(vba[i].name, want.name) << "member " << i;
    EXPECT_EQ(vba[i].offset, want.offset) << want.name;
    EXPECT_EQ(vba[i].size, want.size) << want.name;
  }
  EXPECT_EQ(vba_size, c.c_size);
}

INSTANTIATE_TEST_SUITE_P(BothOffices, VbaLayout,
                         testing::Values(LayoutCase{"MixfitModel", &c_model, sizeof(mixfit_model), 4},
                                         LayoutCase{"MixfitModel", &c_model, sizeof(mixfit_model), 8},
                                         LayoutCase{"MixfitReport", &c_report, sizeof(mixfit_report), 4},
                                         LayoutCase{"MixfitReport", &c_report, sizeof(mixfit_report), 8}),
                         [](const testing::TestParamInfo<LayoutCase> &info) {
                           return std::string(info.param.vba_type) + "_pack" + std::to_string(info.param.pack);
                         });

// Every entry the module declares from MIXFITM.dll, in both of its Declare
// forms, is an export of both builds' .def files.
TEST(VbaDeclarations, NameOnlyExportsOfTheDll) {
  std::istringstream lines(read_text(bas_path));
  const std::string defs[] = {read_text(std::string(MIXFIT_SOURCE_DIR) + "/include/mixfitm.def"),
                              read_text(std::string(MIXFIT_SOURCE_DIR) + "/include/mixfitm64.def")};
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Declare ") == std::string::npos || line.find("MIXFITM.dll\"") == std::string::npos) continue;
    std::istringstream words(line);
    std::string word;
    while (words >> word && word != "Function" && word != "Sub") {
    }
    words >> word;
    names.push_back(word);
  }
  EXPECT_EQ(names.size(), 6u) << "three entries, each in the VBA 7 and the older form";
  for (const std::string &name : names) {
    for (const std::string &def : defs) {
      const bool exported = def.find("\n    " + name + " ") != std::string::npos ||
                            def.find("\n    " + name + "\n") != std::string::npos;
      EXPECT_TRUE(exported) << name << " is not exported";
    }
  }
}

}  // namespace
