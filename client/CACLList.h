// The list of user names on the security page and in the Add User dialog:
// column 0 the person picture, column 1 the name.
#pragma once
#include <afxcmn.h>

class CACLList : public CListCtrl {};
