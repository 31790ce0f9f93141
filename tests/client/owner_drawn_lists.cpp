// The attribute list and the user list as their pages fill them: section
// headers and their lines, faded attributes in view mode, boxes in edit
// mode only on attributes, the person picture; and the picture loader.
#include <QApplication>
#include <QImage>
#include <QTreeWidget>

#include <functional>

#include <gtest/gtest.h>

#include "client/CPrinterList.h"
#include "client/resource.h"
#include "data/media.h"
#include "tests/client/desktop_support.h"

namespace {

// Builds a real dialog around one list control, lets it paint, grabs the viewport as an image and
// checks pixels at places taken from the row rectangles. The host dialog attaches the list while
// it is being created, so columns, image list and rows can be added only after Create. An image is
// a snapshot, so a test that changes the list must paint again before it looks. The last test
// needs no window: it loads pictures by resource name.
const UINT dialogId = 9200, listId = 1100;

// The list is a member, so the C++ object outlives its window and can still be asked for its row
// count after DestroyWindow.
template <class List>
class host : public CDialog {
 public:
  host() : CDialog(dialogId) {}
  BOOL OnInitDialog() override {
    // The control exists only once the dialog has been built from its template, so the list is
    // attached here and not in the constructor.
    list.SubclassDlgItem(listId, this);
    return TRUE;
  }
  List list;
};

class ownerDrawnLists : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktoptest::makeSandbox("lists");
    // Must run before the first Create: the template is found by the id that host hands to
    // CDialog.
    pb::res::addDialog({dialogId, 200, 200, L"Lists", L"MS Shell Dlg", 8, WS_CHILD, 0,
                        {{pb::res::control::listview, listId, nullptr, 0, 0, 200, 200, WS_CHILD | WS_VISIBLE}}});
  }
  static QTreeWidget* tree(CWnd& list) { return static_cast<QTreeWidget*>(list.widget()); }
  // Rows of the given kinds (a paper size for kind 5), as the details page adds them.
  static void fill(CAttributeList& list, const std::vector<std::pair<int, bool>>& rows) {
    for (const auto& [kind, on] : rows) {
      const int i = list.InsertItem(list.GetItemCount(), L"");
      // The record goes to the list through the item data; no test deletes it.
      auto* item = new AttributeItem();
      item->type = kind;
      item->isOn = on;
      if (kind == 5) item->media = pressbridge::model::media::defaultMedia().front();
      list.SetItemData(i, reinterpret_cast<DWORD_PTR>(item));
    }
  }
  static QImage paint(CWnd& list) {
    // rowRect gives viewport coordinates, so it must be read at the size the image was taken with.
    // At 300 wide, both columns (30 + 200 = 230) fit.
    tree(list)->window()->resize(300, 400);
    return tree(list)->viewport()->grab().toImage();
  }
  static QRect rowRect(CWnd& list, int row) { return tree(list)->visualItemRect(tree(list)->topLevelItem(row)); }
  static void columns(CAttributeList& list) {
    list.InsertColumn(0, L"", LVCFMT_LEFT, 30);
    list.InsertColumn(1, L"", LVCFMT_LEFT, 200);
    // No picture is ever added to this image list. A report view makes its rows at least as tall
    // as its small images, so the height of 32 sets the row height.
    CImageList* images = new CImageList();
    images->Create(1, 32, ILC_COLOR32, 1, 0);
    list.SetImageList(images, LVSIL_SMALL);
  }
};

// With kinds 0, 1, 5 the kind 1 header is row 1, directly under the kind 0 header, and its top
// line must be 255. With a kind 2 row in between, the header moves to row 2 and the line must be
// 218.
TEST_F(ownerDrawnLists, thePaperHeaderLineIsWhiteOnlyDirectlyUnderFeatures) {
  const struct {
    const char* name;
    std::vector<std::pair<int, bool>> rows;
    int paperRow;
    QColor line;
  } cases[] = {
      {"no feature", {{0, false}, {1, false}, {5, true}}, 1, QColor(255, 255, 255)},
      {"a feature", {{0, false}, {2, true}, {1, false}, {5, true}}, 2, QColor(218, 218, 218)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host<CAttributeList> page;
    ASSERT_TRUE(page.Create(dialogId, nullptr));
    columns(page.list);
    fill(page.list, c.rows);
    QImage drawn = paint(page.list);
    QRect paper = rowRect(page.list, c.paperRow);
    EXPECT_EQ(drawn.pixelColor(100, paper.top()), c.line);
    EXPECT_EQ(drawn.pixelColor(100, paper.bottom()), QColor(185, 185, 185));
    // The gradient: light at the top, darker at the bottom.
    EXPECT_GT(drawn.pixelColor(100, paper.top() + 2).red(), drawn.pixelColor(100, paper.bottom() - 2).red());
    page.DestroyWindow();
  }
}

TEST_F(ownerDrawnLists, viewModeFadesWhatIsOffEditModeShowsBoxes) {
  host<CAttributeList> page;
  ASSERT_TRUE(page.Create(dialogId, nullptr));
  columns(page.list);
  fill(page.list, {{0, false}, {2, true}, {4, false}, {1, false}, {5, true}});
  // Without these pictures the comparisons of the picture column below would measure empty cells.
  ASSERT_TRUE(page.list.checked.m_pBitmap && page.list.color.m_pBitmap && page.list.duplex.m_pBitmap);
  QImage view = paint(page.list);
  // The picture of an attribute that is off is faded: no dark pixel.
  auto darkest = [&](const QImage& image, int row, int x0, int x1) {
    QRect r = rowRect(page.list, row);
    // Sums run from 0 for black to 765 for white, so starting at white lets any darker pixel lower
    // the value.
    int least = 255 * 3;
    // QRect::bottom() is the last line inside the rectangle, hence <=, while x1 is exclusive.
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = x0; x < x1; ++x) {
        QColor c = image.pixelColor(x, y);
        least = std::min(least, c.red() + c.green() + c.blue());
      }
    return least;
  };
  // Row 1 is the attribute that is on, row 2 the one that is off. Comparing the two avoids a fixed
  // shade for the faded picture.
  EXPECT_GT(darkest(view, 2, 0, 30), darkest(view, 1, 0, 30));
  // The text of the off one grey, of the on one black.
  EXPECT_LT(darkest(view, 1, 34, 200), 60);
  // Above 300 means that no pixel is as dark as 100 per channel: a grey of 101 gives 303 and
  // passes.
  EXPECT_GT(darkest(view, 2, 34, 200), 300);

  page.list.setEditable(true);
  // The boxes get a column of their own in front, 24 wide, so the picture moves from x 0-29 to x
  // 24-53.
  EXPECT_EQ(page.list.columnCount(), 3);
  EXPECT_EQ(page.list.GetColumnWidth(0), 24);
  EXPECT_EQ(page.list.GetColumnWidth(1), 30);
  EXPECT_TRUE(page.list.GetExtendedStyle() & LVS_EX_CHECKBOXES);
  // The old image is still compared with this one, but darkest() takes row rectangles from the
  // live list. That works only while a mode change leaves the rows where they were.
  QImage edit = paint(page.list);
  // Full strength in edit mode, with boxes on attributes only.
  EXPECT_LT(darkest(edit, 2, 24, 54), darkest(view, 2, 0, 30));
  // An empty white cell would give 765, so a sum below 600 shows that something is drawn there.
  EXPECT_LT(darkest(edit, 2, 0, 24), 600);
  EXPECT_FALSE(page.list.GetCheck(2));
  EXPECT_TRUE(page.list.GetCheck(1));
  // Rows 0 and 3 are the headers. The scan leaves out their edge lines and counts only red below
  // 150, which a box outline reaches and the header's 185 line does not.
  for (int header : {0, 3}) {
    QRect r = rowRect(page.list, header);
    bool box = false;
    for (int y = r.top() + 1; y < r.bottom() - 1; ++y)
      for (int x = 2; x < 12; ++x) box = box || edit.pixelColor(x, y).red() < 150;
    EXPECT_FALSE(box) << header;
  }
  page.list.setEditable(false);
  EXPECT_EQ(page.list.columnCount(), 2);
  EXPECT_EQ(page.list.GetColumnWidth(0), 30);
  EXPECT_FALSE(page.list.GetExtendedStyle() & LVS_EX_CHECKBOXES);
  page.DestroyWindow();
  // Destroying the window freed the rows with their records.
  EXPECT_EQ(page.list.GetItemCount(), 0);
}

TEST_F(ownerDrawnLists, userRowsShowThePersonAndTheName) {
  host<CACLList> page;
  ASSERT_TRUE(page.Create(dialogId, nullptr));
  page.list.InsertColumn(0, L"", LVCFMT_LEFT, 30);
  page.list.InsertColumn(1, L"", LVCFMT_LEFT, 200);
  CImageList images;
  images.Create(1, 32, ILC_COLOR32, 1, 0);
  page.list.SetImageList(&images, LVSIL_SMALL);
  for (const wchar_t* name : {L"alice", L"bob"}) {
    const int i = page.list.InsertItem(page.list.GetItemCount(), L"");
    page.list.SetItemText(i, 1, name);
  }
  // Only the second row is selected, so one image shows both backgrounds.
  page.list.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
  QImage drawn = paint(page.list);
  EXPECT_EQ(drawn.pixelColor(150, rowRect(page.list, 1).top() + 1), QColor(54, 116, 223));
  EXPECT_EQ(drawn.pixelColor(150, rowRect(page.list, 0).top() + 1), QColor(255, 255, 255));
  bool person = false, text = false;
  QRect r = rowRect(page.list, 0);
  for (int y = r.top(); y <= r.bottom(); ++y) {
    // Row 0 was just found to be white, so any other colour at x 1-24 is the picture. Text must be
    // darker, with red below 100, and is looked for from x = 34.
    for (int x = 1; x < 25; ++x) person = person || drawn.pixelColor(x, y) != QColor(255, 255, 255);
    for (int x = 34; x < 100; ++x) text = text || drawn.pixelColor(x, y).red() < 100;
  }
  EXPECT_TRUE(person);
  EXPECT_TRUE(text);
  page.DestroyWindow();
}

// One object is used for all loads, so a failed Load must also drop what the load before it left
// behind.
TEST_F(ownerDrawnLists, picturesLoadByNameOrLeaveTheSlotEmpty) {
  // Two names with unusable content, one with bytes that are no PNG and one with none at all;
  // IDI_NOTHING below is the name that is not registered here.
  pb::res::addPNG(L"TEST_NOT_PNG", std::vector<BYTE>{'x', 'y'});
  pb::res::addPNG(L"TEST_EMPTY", std::vector<BYTE>{});
  CGdiPlusBitmapResource picture;
  EXPECT_TRUE(picture.Load(L"IDI_LOCK"));
  ASSERT_TRUE(picture.m_pBitmap);
  EXPECT_EQ(picture.m_pBitmap->GetWidth(), 16u);
  EXPECT_TRUE(picture.m_hBuffer);
  for (const wchar_t* bad : {L"IDI_NOTHING", L"TEST_NOT_PNG", L"TEST_EMPTY"}) {
    EXPECT_FALSE(picture.Load(bad));
    EXPECT_FALSE(picture.m_pBitmap);
    EXPECT_FALSE(picture.m_hBuffer);
  }
  // A success after three failures. The size of 24 by 21 differs from the 16 wide lock, so a
  // leftover picture would show.
  EXPECT_TRUE(picture.Load(L"IDI_USER"));
  EXPECT_EQ(picture.m_pBitmap->GetWidth(), 24u);
  EXPECT_EQ(picture.m_pBitmap->GetHeight(), 21u);
}

}  // namespace
