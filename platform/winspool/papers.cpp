// Paper lists of CUPS queues and their Windows paper ids.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "winspool/cups_printer.h"

namespace pb::spool {
namespace {

// Turns the IPP attributes of CUPS queues into Printer records and DEVMODEW structures, and queue
// states into spooler status bits. printerGroups cuts a response into one group per printer,
// printerFromAttributes reads a group into a Printer, and orderAndNumber sorts its papers and
// gives them ids. buildDevMode merges a caller's DEVMODEW with the Printer's defaults and keeps
// the exact paper in a private tail, which paperOfDevMode reads back. Sizes are hundredths of a
// millimetre here but tenths in a DEVMODEW. Groups hold pointers into the IPP response, which must
// outlive them.
struct StandardPaper {
  WORD id;
  int width, length;  // hundredths of a millimetre, portrait
};

// Portrait sizes only; where Windows has two ids for one size the usual one
// comes first and wins.
constexpr StandardPaper standardPapers[] = {
    {DMPAPER_LETTER, 21590, 27940},
    {DMPAPER_LEGAL, 21590, 35560},
    {DMPAPER_A4, 21000, 29700},
    {DMPAPER_A5, 14800, 21000},
    {DMPAPER_ENV_10, 10478, 24130},
    {DMPAPER_ENV_DL, 11000, 22000},
    {DMPAPER_A6, 10500, 14800},
    {DMPAPER_TABLOID, 27940, 43180},
    {DMPAPER_STATEMENT, 13970, 21590},
    {DMPAPER_EXECUTIVE, 18415, 26670},
    {DMPAPER_A3, 29700, 42000},
    {DMPAPER_B4, 25700, 36400},
    {DMPAPER_B5, 18200, 25700},
    {DMPAPER_FOLIO, 21590, 33020},
    {DMPAPER_QUARTO, 21500, 27500},
    {DMPAPER_10X14, 25400, 35560},
    {DMPAPER_ENV_9, 9843, 22543},
    {DMPAPER_ENV_11, 11430, 26353},
    {DMPAPER_ENV_12, 12065, 27940},
    {DMPAPER_ENV_14, 12700, 29210},
    {DMPAPER_CSHEET, 43180, 55880},
    {DMPAPER_DSHEET, 55880, 86360},
    {DMPAPER_ESHEET, 86360, 111760},
    {DMPAPER_ENV_C5, 16200, 22900},
    {DMPAPER_ENV_C3, 32400, 45800},
    {DMPAPER_ENV_C4, 22900, 32400},
    {DMPAPER_ENV_C6, 11400, 16200},
    {DMPAPER_ENV_C65, 11400, 22900},
    {DMPAPER_ISO_B4, 25000, 35300},
    {DMPAPER_ENV_B5, 17600, 25000},
    {DMPAPER_ENV_ITALY, 11000, 23000},
    {DMPAPER_ENV_MONARCH, 9843, 19050},
    {DMPAPER_ENV_PERSONAL, 9208, 16510},
    {DMPAPER_FANFOLD_STD_GERMAN, 21590, 30480},
    {DMPAPER_JAPANESE_POSTCARD, 10000, 14800},
    {DMPAPER_9X11, 22860, 27940},
    {DMPAPER_10X11, 25400, 27940},
    {DMPAPER_ENV_INVITE, 22000, 22000},
    {DMPAPER_LETTER_EXTRA, 24130, 30480},
    {DMPAPER_LEGAL_EXTRA, 24130, 38100},
    {DMPAPER_TABLOID_EXTRA, 29693, 45720},
    {DMPAPER_A4_EXTRA, 23546, 32232},
    {DMPAPER_A_PLUS, 22700, 35600},
    {DMPAPER_B_PLUS, 30500, 48700},
    {DMPAPER_LETTER_PLUS, 21590, 32233},
    {DMPAPER_A4_PLUS, 21000, 33000},
    {DMPAPER_A3_EXTRA, 32200, 44500},
    {DMPAPER_A5_EXTRA, 17400, 23500},
    {DMPAPER_B5_EXTRA, 20100, 27600},
    {DMPAPER_A2, 42000, 59400},
    {DMPAPER_JENV_KAKU2, 24000, 33200},
    {DMPAPER_JENV_KAKU3, 21600, 27700},
    {DMPAPER_JENV_CHOU3, 12000, 23500},
    {DMPAPER_JENV_CHOU4, 9000, 20500},
    {DMPAPER_B6_JIS, 12800, 18200},
    {DMPAPER_JENV_YOU4, 10500, 23500},
    {DMPAPER_P16K, 14600, 21500},
    {DMPAPER_P32K, 9700, 15100},
    {DMPAPER_PENV_1, 10200, 16500},
    {DMPAPER_PENV_2, 10200, 17600},
    {DMPAPER_PENV_3, 12500, 17600},
    {DMPAPER_PENV_4, 11000, 20800},
    {DMPAPER_PENV_6, 12000, 23000},
    {DMPAPER_PENV_7, 16000, 23000},
    {DMPAPER_PENV_8, 12000, 30900},
};

constexpr int sizeTolerance = 100;  // 1 mm

// The tolerance holds for each side on its own: 21000 x 29700 and 21080 x 29620 are one size, but
// a width of 21101 is another. Width and length are not swapped, so a landscape size does not
// match its portrait one.
bool sameSize(int w1, int l1, int w2, int l2) {
  return std::abs(w1 - w2) <= sizeTolerance && std::abs(l1 - l2) <= sizeTolerance;
}

// The lookup asks for a plain integer, so an attribute of another type, such as a range, gives the
// fallback as well.
int intValue(ipp_t* collection, const char* name, int fallback) {
  ipp_attribute_t* a = ippFindAttribute(collection, name, IPP_TAG_INTEGER);
  return a ? ippGetInteger(a, 0) : fallback;
}

// The largest value of an integer attribute (a printer that lists 0 among
// its margins can print borderless, the others are its usual margins).
int largest(ipp_attribute_t* a, int fallback) {
  if (!a || ippGetValueTag(a) != IPP_TAG_INTEGER) return fallback;
  // Starting at 0 means that a list of 0 and 423 gives 423, and a list of only 0 gives 0 rather
  // than the fallback.
  int best = 0;
  for (int i = 0; i < ippGetCount(a); ++i) best = std::max(best, ippGetInteger(a, i));
  return best;
}

// Looks up attributes by name within one printer's group. It only refers to the group, which has
// to stay alive as long as this does.
struct Group {
  const AttributeGroup& attrs;
  ipp_attribute_t* find(const char* name) const {
    // The first match wins. printerGroups leaves out nameless attributes, so ippGetName gives
    // strcmp a real string.
    for (auto* a : attrs)
      if (!std::strcmp(ippGetName(a), name)) return a;
    return nullptr;
  }
};

std::string keywordFor(int width, int length) {
  // The library may answer with a size that is merely near, so its name is used only if the size
  // agrees within the tolerance.
  pwg_media_t* pwg = pwgMediaForSize(width, length);
  if (pwg && sameSize(pwg->width, pwg->length, width, length)) return pwg->pwg;
  char name[64];
  // A PWG self-describing custom name, in millimetres.
  std::snprintf(name, sizeof name, "custom_%.2fx%.2fmm_%.2fx%.2fmm", width / 100.0, length / 100.0,
                width / 100.0, length / 100.0);
  return name;
}

// Sizes in order of first appearance; each size's papers with margins
// before its borderless ones; then the ids.
std::vector<Paper> orderAndNumber(std::vector<Paper> found) {
  std::vector<Paper> out;
  // Marks papers already placed with an earlier paper of their size, so each is handled once
  // although the inner loop runs over the rest of the list again.
  std::vector<bool> used(found.size(), false);
  for (size_t i = 0; i < found.size(); ++i) {
    if (used[i]) continue;
    std::vector<Paper> bordered, borderless;
    for (size_t j = i; j < found.size(); ++j) {
      if (used[j] || !sameSize(found[i].width, found[i].length, found[j].width, found[j].length)) continue;
      // Set before the duplicate test, so a paper dropped as a duplicate does not come back later
      // as the start of its own size.
      used[j] = true;
      const Paper& p = found[j];
      auto same = [&](const Paper& q) {
        return q.left == p.left && q.top == p.top && q.right == p.right && q.bottom == p.bottom;
      };
      auto& list = p.borderless() ? borderless : bordered;
      // Papers of one size with equal margins would look the same to a user. The first stays,
      // along with its keyword.
      if (std::none_of(list.begin(), list.end(), same)) list.push_back(p);
    }
    for (auto& p : bordered) out.push_back(p);
    for (auto& p : borderless) out.push_back(p);
  }
  // Custom ids count up in list order, so they depend on what the printer lists and in which
  // order. They are not lasting names for a paper.
  WORD custom = DMPAPER_USER + 1;
  for (size_t i = 0; i < out.size(); ++i) {
    // Papers of a size are neighbours by now, so a change from the previous entry marks a new
    // size. Only its first paper can take the standard id, which keeps ids distinct within a size:
    // A4 with margins gets DMPAPER_A4, and a borderless A4 after it gets a custom id.
    bool first = i == 0 || !sameSize(out[i - 1].width, out[i - 1].length, out[i].width, out[i].length);
    WORD standard = first ? standardPaperId(out[i].width, out[i].length) : 0;
    out[i].id = standard ? standard : custom++;
  }
  return out;
}

// A null attribute counts as having no keywords. The prefix "two-sided" covers both
// "two-sided-long-edge" and "two-sided-short-edge".
bool hasKeyword(ipp_attribute_t* a, const char* prefix) {
  for (auto& k : stringValues(a))
    if (!k.compare(0, std::strlen(prefix), prefix)) return true;
  return false;
}

}  // namespace

// The nearest standard size within the tolerance, or 0 when there is none, which orderAndNumber
// takes as the sign to give a custom id.
WORD standardPaperId(int width, int length) {
  const StandardPaper* best = nullptr;
  int bestDistance = 0;
  for (const auto& s : standardPapers) {
    if (!sameSize(s.width, s.length, width, length)) continue;
    int d = std::abs(s.width - width) + std::abs(s.length - length);
    // Strictly less, so the earlier table entry wins a tie. 21550 x 27600 is 150 away from both
    // DMPAPER_QUARTO and DMPAPER_JENV_KAKU3 and becomes the former; 21560 x 27600 is 160 and 140
    // away and becomes the latter.
    if (!best || d < bestDistance) best = &s, bestDistance = d;
  }
  return best ? best->id : 0;
}

// The result points into papers, so it goes stale when that list changes or the Printer is gone.
// Null means that this printer has no such id.
const Paper* Printer::paperById(int id) const {
  for (const auto& p : papers)
    if (p.id == id) return &p;
  return nullptr;
}

// Takes tenths of a millimetre, as a DEVMODEW has them: 2100 x 2970 is compared as 21000 x 29700.
// The first match is returned, which is a paper with margins if the size has one, thanks to the
// order set by orderAndNumber.
const Paper* Printer::paperBySize(int width, int length) const {
  for (const auto& p : papers)
    if (sameSize(p.width, p.length, width * 10, length * 10)) return &p;
  return nullptr;
}

// These are the names printerFromAttributes looks up, so a change to one belongs in the other too.
const char* const capabilityAttributes[] = {
    "color-supported",
    "copies-default",
    "copies-supported",
    "media-bottom-margin-supported",
    "media-col-database",
    "media-col-default",
    "media-default",
    "media-left-margin-supported",
    "media-right-margin-supported",
    "media-supported",
    "media-top-margin-supported",
    "orientation-requested-default",
    "orientation-requested-supported",
    "print-color-mode-default",
    "printer-name",
    "printer-resolution-default",
    "sides-default",
    "sides-supported",
};
const size_t capabilityAttributeCount = sizeof capabilityAttributes / sizeof capabilityAttributes[0];

std::vector<AttributeGroup> printerGroups(ipp_t* response) {
  std::vector<AttributeGroup> groups;
  // True while the attributes read belong to the same printer. CUPS puts a nameless separator
  // between printers, and that, or an attribute of another group, ends the current one.
  bool open = false;
  for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER || !ippGetName(a)) {
      open = false;
      continue;
    }
    // A group is made only when its first attribute arrives, so repeated separators leave no empty
    // groups.
    if (!open) groups.emplace_back();
    open = true;
    groups.back().push_back(a);
  }
  return groups;
}

std::vector<std::string> stringValues(ipp_attribute_t* a) {
  std::vector<std::string> out;
  // The test of a lets callers pass the result of a failed lookup and get an empty list. Values
  // that are not strings give null and are skipped.
  for (int i = 0; a && i < ippGetCount(a); ++i)
    if (const char* s = ippGetString(a, i, nullptr)) out.push_back(s);
  return out;
}

Printer printerFromAttributes(const AttributeGroup& group) {
  Group g{group};

  // Attributes the printer does not report leave the defaults of Printer in place.
  Printer p;
  if (auto* a = g.find("printer-name")) if (const char* s = ippGetString(a, 0, nullptr)) p.name = s;
  if (auto* a = g.find("color-supported")) p.color = ippGetBoolean(a, 0);
  p.duplex = hasKeyword(g.find("sides-supported"), "two-sided");
  if (auto* a = g.find("orientation-requested-supported"))
    for (int i = 0; i < ippGetCount(a); ++i)
      if (ippGetInteger(a, i) == IPP_ORIENT_LANDSCAPE || ippGetInteger(a, i) == IPP_ORIENT_REVERSE_LANDSCAPE)
        p.landscape = true;
  if (auto* a = g.find("copies-supported")) {
    int upper = 1;
    // Usually a range, of which only the upper end matters: 1-999 gives 999. A plain integer is
    // taken as the limit itself.
    if (ippGetValueTag(a) == IPP_TAG_RANGE) ippGetRange(a, 0, &upper);
    else if (ippGetValueTag(a) == IPP_TAG_INTEGER) upper = ippGetInteger(a, 0);
    p.maxCopies = std::max(1, upper);
  }

  // Margins for sizes that come without their own.
  int left = largest(g.find("media-left-margin-supported"), 0);
  int right = largest(g.find("media-right-margin-supported"), 0);
  int top = largest(g.find("media-top-margin-supported"), 0);
  int bottom = largest(g.find("media-bottom-margin-supported"), 0);

  std::vector<Paper> found;
  // The database is preferred because it can give margins for each paper, while media-supported
  // has only names.
  if (auto* db = g.find("media-col-database"); db && ippGetValueTag(db) == IPP_TAG_BEGIN_COLLECTION) {
    for (int i = 0; i < ippGetCount(db); ++i) {
      ipp_t* col = ippGetCollection(db, i);
      ipp_attribute_t* size = ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION);
      if (!size) continue;
      ipp_t* sc = ippGetCollection(size, 0);
      // Ranges describe custom sizes, which have no paper of their own.
      ipp_attribute_t* x = ippFindAttribute(sc, "x-dimension", IPP_TAG_INTEGER);
      ipp_attribute_t* y = ippFindAttribute(sc, "y-dimension", IPP_TAG_INTEGER);
      // A range is not found as an integer, so x or y is null here and the entry is skipped.
      if (!x || !y || ippGetInteger(x, 0) <= 0 || ippGetInteger(y, 0) <= 0) continue;
      Paper paper;
      paper.width = ippGetInteger(x, 0);
      paper.length = ippGetInteger(y, 0);
      // A margin given by the entry itself wins even when it is 0. Only a missing one takes the
      // printer-wide value.
      paper.left = intValue(col, "media-left-margin", left);
      paper.right = intValue(col, "media-right-margin", right);
      paper.top = intValue(col, "media-top-margin", top);
      paper.bottom = intValue(col, "media-bottom-margin", bottom);
      // IPP_TAG_ZERO matches any value type, since the name may come as a keyword or as a name.
      ipp_attribute_t* name = ippFindAttribute(col, "media-size-name", IPP_TAG_ZERO);
      const char* s = name ? ippGetString(name, 0, nullptr) : nullptr;
      paper.keyword = s ? s : keywordFor(paper.width, paper.length);
      found.push_back(paper);
    }
  }
  // Reached when the printer has no media-col-database or none of its entries gave a fixed size.
  if (found.empty()) {
    for (auto& k : stringValues(g.find("media-supported"))) {
      pwg_media_t* pwg = pwgMediaForPWG(k.c_str());
      // Names such as custom_min_ and custom_max_ give the limits of a custom size range rather
      // than papers. Names that do not resolve to a size are dropped as well.
      if (!pwg || pwg->width <= 0 || pwg->length <= 0 || !k.compare(0, 7, "custom_")) continue;
      Paper paper;
      paper.width = pwg->width;
      paper.length = pwg->length;
      paper.left = left, paper.right = right, paper.top = top, paper.bottom = bottom;
      paper.keyword = k;
      found.push_back(paper);
    }
  }
  // This has to come before the choice of the default paper, which is an index into the finished
  // list.
  p.papers = orderAndNumber(std::move(found));

  // The default paper: media-col-default (size and margins), else
  // media-default by name, else the first paper.
  p.defaultPaper = 0;
  bool chosen = false;
  if (auto* a = g.find("media-col-default"); a && ippGetValueTag(a) == IPP_TAG_BEGIN_COLLECTION) {
    ipp_t* col = ippGetCollection(a, 0);
    ipp_attribute_t* size = ippFindAttribute(col, "media-size", IPP_TAG_BEGIN_COLLECTION);
    if (size) {
      ipp_t* sc = ippGetCollection(size, 0);
      int w = intValue(sc, "x-dimension", 0), l = intValue(sc, "y-dimension", 0);
      // -1 stands for a default that states no left margin; any paper of the right size will then
      // do.
      int ml = intValue(col, "media-left-margin", -1);
      // The first pass wants the left margin to agree too, so a default with margin 0 finds the
      // borderless A4 and not the one with margins listed before it.
      for (size_t i = 0; i < p.papers.size() && !chosen; ++i) {
        const Paper& q = p.papers[i];
        if (sameSize(q.width, q.length, w, l) && (ml < 0 || q.left == ml)) p.defaultPaper = i, chosen = true;
      }
      // No paper has that margin, so the size alone decides, and the first paper of that size is
      // taken.
      for (size_t i = 0; i < p.papers.size() && !chosen; ++i)
        if (sameSize(p.papers[i].width, p.papers[i].length, w, l)) p.defaultPaper = i, chosen = true;
    }
  }
  // Also reached when media-col-default names a size that is not in the list. If this finds
  // nothing either, index 0 stays, even for an empty list, so users of defaultPaper must check it
  // against the size.
  if (!chosen)
    if (auto* a = g.find("media-default")) {
      const char* k = ippGetString(a, 0, nullptr);
      pwg_media_t* pwg = k ? pwgMediaForPWG(k) : nullptr;
      for (size_t i = 0; pwg && i < p.papers.size() && !chosen; ++i)
        if (sameSize(p.papers[i].width, p.papers[i].length, pwg->width, pwg->length)) p.defaultPaper = i, chosen = true;
    }

  if (auto* a = g.find("orientation-requested-default"); a && ippGetValueTag(a) == IPP_TAG_ENUM) {
    int o = ippGetInteger(a, 0);
    p.orientation = (o == IPP_ORIENT_LANDSCAPE || o == IPP_ORIENT_REVERSE_LANDSCAPE) ? DMORIENT_LANDSCAPE
                                                                                      : DMORIENT_PORTRAIT;
  }
  if (auto* a = g.find("sides-default")) {
    const char* s = ippGetString(a, 0, nullptr);
    if (s && !std::strcmp(s, "two-sided-long-edge")) p.sides = DMDUP_VERTICAL;
    else if (s && !std::strcmp(s, "two-sided-short-edge")) p.sides = DMDUP_HORIZONTAL;
  }
  // Without a default colour mode, a colour printer starts in colour.
  p.colorDefault = p.color;
  if (auto* a = g.find("print-color-mode-default")) {
    const char* s = ippGetString(a, 0, nullptr);
    // Any mode other than these three means colour, "auto" for instance, but only on a printer
    // that can print colour.
    p.colorDefault = p.color && s && std::strcmp(s, "monochrome") && std::strcmp(s, "bi-level") &&
                     std::strcmp(s, "process-monochrome");
  }
  // The limit of 32767 is what fits the short that receives the value.
  if (auto* a = g.find("copies-default"); a && ippGetValueTag(a) == IPP_TAG_INTEGER)
    p.copies = static_cast<short>(std::clamp(ippGetInteger(a, 0), 1, 32767));
  if (auto* a = g.find("printer-resolution-default"); a && ippGetValueTag(a) == IPP_TAG_RESOLUTION) {
    ipp_res_t units;
    int y = 0;
    int x = ippGetResolution(a, 0, &y, &units);
    // Dots per centimetre become dots per inch in whole numbers, rounded down: 236 gives 59944 /
    // 100 = 599.
    if (units == IPP_RES_PER_CM) x = x * 254 / 100, y = y * 254 / 100;
    // Both values must fit a short, or neither is taken and the Printer's own defaults stay.
    if (x > 0 && y > 0 && x < 32768 && y < 32768) p.xdpi = static_cast<short>(x), p.ydpi = static_cast<short>(y);
  }
  return p;
}

// --- device modes -----------------------------------------------------------

size_t devModeBytes(const DEVMODEW* mode) {
  // The structure may end before dmFormName, as older callers' do, but not sooner: the fields
  // buildDevMode reads all lie before it. 0 tells the caller to treat the mode as absent.
  if (!mode || mode->dmSize < offsetof(DEVMODEW, dmFormName) || mode->dmSize > sizeof(DEVMODEW)) return 0;
  return mode->dmSize + mode->dmDriverExtra;
}

namespace {
// The private tail of a mode built by buildDevMode, or null. Both sizes must match exactly before
// magic is read, because only then does the header claim a tail of this layout at that place.
const DevModeExtra* extraOf(const DEVMODEW* mode) {
  if (!mode || mode->dmSize != sizeof(DEVMODEW) || mode->dmDriverExtra != sizeof(DevModeExtra)) return nullptr;
  auto* extra = reinterpret_cast<const DevModeExtra*>(reinterpret_cast<const BYTE*>(mode) + mode->dmSize);
  return extra->magic == devModeMagic ? extra : nullptr;
}
}  // namespace

// A mode without the private tail gives a default Paper. The public fields are not used instead,
// as they hold neither margins nor the exact size.
Paper paperOfDevMode(const DEVMODEW* mode) {
  Paper p;
  if (const DevModeExtra* e = extraOf(mode)) {
    p.id = mode->dmPaperSize;
    p.width = e->width, p.length = e->length;
    p.left = e->left, p.top = e->top, p.right = e->right, p.bottom = e->bottom;
    // The keyword may fill its array without a closing zero, so its length is bounded.
    p.keyword.assign(e->keyword, strnlen(e->keyword, sizeof e->keyword));
  }
  return p;
}

void buildDevMode(const Printer& printer, const DEVMODEW* in, DEVMODEW* out) {
  // The caller provides devModeSize bytes. The clearing also ends the strings copied below, which
  // stop one character short of their arrays. As it happens before in is read, in must not be the
  // same buffer as out.
  std::memset(out, 0, devModeSize);
  std::wstring name = widen(printer.name.c_str());
  wcsncpy(out->dmDeviceName, name.c_str(), CCHDEVICENAME - 1);
  out->dmSpecVersion = DM_SPECVERSION;
  out->dmSize = sizeof(DEVMODEW);
  out->dmDriverExtra = sizeof(DevModeExtra);
  out->dmFields = DM_ORIENTATION | DM_PAPERSIZE | DM_PAPERLENGTH | DM_PAPERWIDTH | DM_SCALE | DM_COPIES |
                  DM_PRINTQUALITY | DM_YRESOLUTION | DM_COLOR | DM_COLLATE;
  // Duplex is marked only where the printer has it; otherwise dmDuplex says simplex.
  if (printer.duplex) out->dmFields |= DM_DUPLEX;
  out->dmOrientation = printer.orientation;
  out->dmScale = 100;
  out->dmCopies = printer.copies;
  out->dmPrintQuality = printer.xdpi;
  out->dmYResolution = printer.ydpi;
  out->dmColor = printer.colorDefault ? DMCOLOR_COLOR : DMCOLOR_MONOCHROME;
  out->dmDuplex = printer.duplex ? printer.sides : DMDUP_SIMPLEX;
  out->dmCollate = DMCOLLATE_TRUE;
  // The check covers a printer without papers. The paper fields and the sizes in the tail then
  // stay 0.
  const Paper* paper = printer.defaultPaper < printer.papers.size() ? &printer.papers[printer.defaultPaper] : nullptr;

  // Only what the caller marks in dmFields, and only values the printer can do.
  size_t inBytes = devModeBytes(in);
  // A missing or malformed mode counts as no request, leaving the printer's defaults set above.
  if (inBytes) {
    DWORD f = in->dmFields;
    if ((f & DM_ORIENTATION) && (in->dmOrientation == DMORIENT_PORTRAIT ||
                                 (in->dmOrientation == DMORIENT_LANDSCAPE && printer.landscape)))
      out->dmOrientation = in->dmOrientation;
    const Paper* chosen = nullptr;
    // The id goes first and the size is tried only if the id is unknown here. A mode from another
    // printer with a foreign custom id and 2100 x 2970 thus still finds A4. If both fail, the
    // default paper stays.
    if ((f & DM_PAPERSIZE) && in->dmPaperSize > 0) chosen = printer.paperById(in->dmPaperSize);
    if (!chosen && (f & DM_PAPERWIDTH) && (f & DM_PAPERLENGTH) && in->dmPaperWidth > 0 && in->dmPaperLength > 0)
      chosen = printer.paperBySize(in->dmPaperWidth, in->dmPaperLength);
    if (chosen) paper = chosen;
    // Too many copies are cut down rather than refused: 500 on a printer that allows 99 become 99.
    if ((f & DM_COPIES) && in->dmCopies > 0)
      out->dmCopies = static_cast<short>(std::min<int>(in->dmCopies, std::min(printer.maxCopies, 32767)));
    if ((f & DM_COLOR) && (in->dmColor == DMCOLOR_MONOCHROME || (in->dmColor == DMCOLOR_COLOR && printer.color)))
      out->dmColor = in->dmColor;
    if ((f & DM_DUPLEX) && printer.duplex && in->dmDuplex >= DMDUP_SIMPLEX && in->dmDuplex <= DMDUP_HORIZONTAL)
      out->dmDuplex = in->dmDuplex;
    // Negative values are the DMRES_ quality levels and not dots per inch, so for those the
    // printer's default resolution stays.
    if ((f & DM_PRINTQUALITY) && in->dmPrintQuality > 0) out->dmPrintQuality = in->dmPrintQuality;
    if ((f & DM_YRESOLUTION) && in->dmYResolution > 0) out->dmYResolution = in->dmYResolution;
    if ((f & DM_COLLATE) && (in->dmCollate == DMCOLLATE_FALSE || in->dmCollate == DMCOLLATE_TRUE))
      out->dmCollate = in->dmCollate;
    if ((f & DM_SCALE) && in->dmScale > 0) out->dmScale = in->dmScale;
  }

  // The tail follows directly after the public structure, where extraOf looks for it by way of
  // dmSize.
  auto* extra = reinterpret_cast<DevModeExtra*>(reinterpret_cast<BYTE*>(out) + sizeof(DEVMODEW));
  extra->magic = devModeMagic;
  if (paper) {
    out->dmPaperSize = static_cast<short>(paper->id);
    // Rounded to the nearest tenth of a millimetre: 10478 becomes 1048. The tail keeps 10478, so
    // the exact size is not lost.
    out->dmPaperWidth = static_cast<short>((paper->width + 5) / 10);
    out->dmPaperLength = static_cast<short>((paper->length + 5) / 10);
    std::wstring form = widen(paper->keyword.c_str());
    wcsncpy(out->dmFormName, form.c_str(), CCHFORMNAME - 1);
    extra->width = paper->width, extra->length = paper->length;
    extra->left = paper->left, extra->top = paper->top, extra->right = paper->right, extra->bottom = paper->bottom;
    std::strncpy(extra->keyword, paper->keyword.c_str(), sizeof extra->keyword - 1);
  }
}

// --- status -----------------------------------------------------------------

namespace {

struct ReasonBit {
  const char* keyword;  // without its -error/-warning/-report suffix
  DWORD status;
};

// Several keywords may share a bit. Each is compared whole once the suffix is off, so
// "media-empty" does not match a longer reason that begins with it.
constexpr ReasonBit reasonBits[] = {
    {"paused", PRINTER_STATUS_PAUSED},
    {"media-empty", PRINTER_STATUS_PAPER_OUT},
    {"media-needed", PRINTER_STATUS_PAPER_OUT},
    {"media-jam", PRINTER_STATUS_PAPER_JAM},
    {"media-low", PRINTER_STATUS_PAPER_PROBLEM},
    {"input-tray-missing", PRINTER_STATUS_PAPER_PROBLEM},
    {"door-open", PRINTER_STATUS_DOOR_OPEN},
    {"cover-open", PRINTER_STATUS_DOOR_OPEN},
    {"interlock-open", PRINTER_STATUS_DOOR_OPEN},
    {"toner-low", PRINTER_STATUS_TONER_LOW},
    {"marker-supply-low", PRINTER_STATUS_TONER_LOW},
    {"developer-low", PRINTER_STATUS_TONER_LOW},
    {"toner-empty", PRINTER_STATUS_NO_TONER},
    {"marker-supply-empty", PRINTER_STATUS_NO_TONER},
    {"developer-empty", PRINTER_STATUS_NO_TONER},
    {"output-area-full", PRINTER_STATUS_OUTPUT_BIN_FULL},
    {"offline", PRINTER_STATUS_OFFLINE},
    {"shutdown", PRINTER_STATUS_NOT_AVAILABLE},
    {"connecting-to-device", PRINTER_STATUS_IO_ACTIVE},
    {"interpreter-resource-unavailable", PRINTER_STATUS_OUT_OF_MEMORY},
    {"deleting", PRINTER_STATUS_PENDING_DELETION},
};

// n is the length of suffix. A string that is nothing but the suffix does not count, so the base
// left after cutting is not empty.
bool endsWith(const std::string& s, const char* suffix, size_t n) {
  return s.size() > n && !s.compare(s.size() - n, n, suffix);
}

// Conditions that need someone at the printer. A printing printer's status
// is read as "all is well" (its other reasons are dropped), so a queue that
// processes while one of these holds is busy rather than printing.
constexpr DWORD faultBits = PRINTER_STATUS_DOOR_OPEN | PRINTER_STATUS_NO_TONER | PRINTER_STATUS_NOT_AVAILABLE |
                            PRINTER_STATUS_OFFLINE | PRINTER_STATUS_OUTPUT_BIN_FULL | PRINTER_STATUS_PAPER_JAM |
                            PRINTER_STATUS_PAPER_OUT | PRINTER_STATUS_PAPER_PROBLEM | PRINTER_STATUS_TONER_LOW;

}  // namespace

DWORD printerStatus(int state, const std::vector<std::string>& reasons, unsigned cupsType) {
  DWORD status = 0;
  // A stopped queue shows as paused even if no "paused" reason came with it.
  if (state == IPP_PSTATE_STOPPED) status |= PRINTER_STATUS_PAUSED;
  if (cupsType & CUPS_PRINTER_DELETE) status |= PRINTER_STATUS_PENDING_DELETION;
  for (const std::string& reason : reasons) {
    std::string base = reason;
    // The severity is cut off before the table is searched: "media-jam-error" sets the error and
    // paper jam bits, "toner-low-warning" only the toner one. A reason without a suffix is looked
    // up as it is.
    if (endsWith(reason, "-error", 6)) {
      status |= PRINTER_STATUS_ERROR;
      base.resize(reason.size() - 6);
    } else if (endsWith(reason, "-warning", 8)) {
      base.resize(reason.size() - 8);
    } else if (endsWith(reason, "-report", 7)) {
      base.resize(reason.size() - 7);
    }
    for (const auto& r : reasonBits)
      if (base == r.keyword) status |= r.status;
  }
  // This comes after the loop because it depends on the fault bits gathered there. Processing with
  // "toner-low-warning" gives toner low and busy; without such a reason it gives printing.
  if (state == IPP_PSTATE_PROCESSING) status |= (status & faultBits) ? PRINTER_STATUS_BUSY : PRINTER_STATUS_PRINTING;
  return status;
}

// Sharing is read from the absence of a flag, so a cupsType of 0 gives queued, local and shared.
DWORD printerAttributes(unsigned cupsType) {
  DWORD a = PRINTER_ATTRIBUTE_QUEUED;
  a |= (cupsType & CUPS_PRINTER_REMOTE) ? PRINTER_ATTRIBUTE_NETWORK : PRINTER_ATTRIBUTE_LOCAL;
  if (!(cupsType & CUPS_PRINTER_NOT_SHARED)) a |= PRINTER_ATTRIBUTE_SHARED;
  if (cupsType & CUPS_PRINTER_DEFAULT) a |= PRINTER_ATTRIBUTE_DEFAULT;
  if (cupsType & CUPS_PRINTER_FAX) a |= PRINTER_ATTRIBUTE_FAX;
  return a;
}

}  // namespace pb::spool
