// Buckets and cursors: finding keys in a bucket's tree (through the changed nodes of a write
// transaction where there are any, else straight on the mapped pages), changing entries, nested
// buckets, and writing changed buckets out at commit.
#include <algorithm>

#include "base/log.h"
#include "kv/internal.h"

namespace kv::detail {

namespace {

// The empty inline bucket: a zero bucket header and an empty leaf page header.
std::string_view emptyBucketValue(Arena& arena) {
  // The value is the bucket header followed by a page header, and only the page header's flags
  // field is written here. That field sits 8 bytes in, after the 8-byte page id, which is where
  // the file checker's parseNode reads it. Marking the image as a leaf with no entries gives an
  // inline bucket that holds nothing.
  uint8_t* v = arena.Alloc(kBucketHeaderSize + kPageHeaderSize);
  base::StoreLE<uint16_t>(v + kBucketHeaderSize + 8, kLeafPage);
  return std::string_view(reinterpret_cast<const char*>(v), kBucketHeaderSize + kPageHeaderSize);
}

}  // namespace

// ---- Tree access --------------------------------------------------------------------------------

void BucketState::PageNode(uint64_t pgid, PageView* page, Node** node) {
  *node = nullptr;
  // A root of 0 marks an inline bucket. Its whole tree is the one leaf image in inline_page, which
  // openBucket points into the stored value, so page id 0 is the only id that can be asked for.
  // Once that leaf has been turned into a node, root_node stands in for the image.
  if (root == 0) {
    if (pgid != 0) base::Fatal("kv: inline bucket asked for page ", pgid);
    if (root_node) {
      *node = root_node;
    } else {
      *page = inline_page;
    }
    return;
  }
  // The nodes map holds the pages this write transaction has changed, keyed by page id. A hit
  // there wins over the mapped page, so reads see the transaction's own writes. An empty map means
  // nothing has changed, and the lookup is skipped.
  if (!nodes.empty()) {
    if (auto it = nodes.find(pgid); it != nodes.end()) {
      *node = it->second;
      return;
    }
  }
  *page = tx->Page(pgid);
}

// Returns the single Node for pgid, building it on first use. A new node is linked under its
// parent, or becomes root_node when it has none, and is filled from the inline image or the mapped
// page. It is then recorded in nodes for later lookups and in node_order for Rebalance. The parent
// must already be a node, so callers go from the root downward, as LeafNode does.
Node* BucketState::NodeFor(uint64_t pgid, Node* parent) {
  if (auto it = nodes.find(pgid); it != nodes.end()) return it->second;
  Node* n = tx->NewNode(this);
  n->parent = parent;
  if (!parent) {
    root_node = n;
  } else {
    parent->children.push_back(n);
  }
  if (root == 0) {
    n->Read(inline_page, 0);
  } else {
    n->Read(tx->Page(pgid), pgid);
  }
  nodes[pgid] = n;
  node_order.push_back(n);
  return n;
}

// The map entry is erased only when it still names n, so another node filed under the same page id
// stays findable. The node itself stays in node_order, and the dead flag is what makes Rebalance
// pass over it.
void BucketState::ForgetNode(Node* n) {
  if (auto it = nodes.find(n->pgid); it != nodes.end() && it->second == n) nodes.erase(it);
  n->dead = true;
}

// Rebuilds stack as the path from the bucket root to the position for key, one CursorRef per
// level, each read through PageNode. At a leaf the index is the first entry whose key is at or
// above key, and it may equal Count() when every key is smaller. At a branch the index is the last
// entry whose key is at or below key, or 0 when key sorts before them all. For example, with
// branch keys "b" and "f", seeking "d" gets 1, which is not exact, so the index drops to 0 and the
// descent follows "b".
void SeekStack(BucketState* b, std::string_view key, std::vector<CursorRef>* stack) {
  stack->clear();
  uint64_t pgid = b->root;
  while (true) {
    // A path longer than kMaxTreeDepth can only come from a page that leads back to itself, so the
    // walk stops the process instead of looping.
    if (stack->size() >= kMaxTreeDepth) {
      base::Fatal("kv: tree deeper than ", kMaxTreeDepth, " levels at page ", pgid, " (a cycle)");
    }
    CursorRef ref;
    b->PageNode(pgid, &ref.page, &ref.node);
    // Pages from the file are checked before their entries are trusted. Nodes are built in memory
    // by this code and are not checked.
    if (!ref.node) ref.page.CheckTreePage();
    if (ref.IsLeaf()) {
      bool exact;
      ref.index = ref.node ? ref.node->inodes.LowerBound(key) : ref.page.Search(key, &exact);
      stack->push_back(ref);
      return;
    }
    size_t count = ref.Count();
    if (count == 0) {
      base::Fatal("kv: branch page ", ref.node ? ref.node->pgid : ref.page.id, " has no entries");
    }
    bool exact = false;
    size_t index = ref.node ? ref.node->inodes.LowerBound(key) : ref.page.Search(key, &exact);
    // A node's LowerBound does not report an exact match the way Search does for a page, so the
    // match is worked out here.
    if (ref.node) exact = index < count && ref.node->inodes[index].key == key;
    if (!exact && index > 0) --index;
    ref.index = index;
    stack->push_back(ref);
    pgid = ref.node ? ref.node->inodes[index].pgid : ref.page.BranchChild(index);
  }
}

// ---- Cursor internals ---------------------------------------------------------------------------

void CursorState::Search(std::string_view key, uint64_t) { SeekStack(bucket, key, &stack); }

// Descends from the top of the stack to the first entry of the leftmost leaf below it.
void CursorState::GoFirst() {
  while (true) {
    CursorRef& top = stack.back();
    if (top.IsLeaf()) return;
    if (stack.size() >= kMaxTreeDepth) {
      base::Fatal("kv: tree deeper than ", kMaxTreeDepth, " levels (a cycle)");
    }
    // The index is checked against the count before a child id is read, so an empty branch never
    // has its entry 0 read.
    if (top.index >= top.Count()) {
      base::Fatal("kv: branch page ", top.node ? top.node->pgid : top.page.id, " has no entries");
    }
    uint64_t pgid = top.node ? top.node->inodes[top.index].pgid : top.page.BranchChild(top.index);
    CursorRef ref;
    bucket->PageNode(pgid, &ref.page, &ref.node);
    if (!ref.node) ref.page.CheckTreePage();
    ref.index = 0;
    stack.push_back(ref);
  }
}

// Moves to the next entry in key order. It finds the deepest level that has an entry after its
// current one, cuts the stack back to that level and descends to the leftmost leaf below. It
// returns false when no level has another entry, which leaves the stack unchanged.
bool CursorState::Step() {
  while (true) {
    int i = static_cast<int>(stack.size()) - 1;
    for (; i >= 0; --i) {
      CursorRef& r = stack[i];
      if (r.index + 1 < r.Count()) {
        ++r.index;
        break;
      }
    }
    if (i < 0) return false;
    stack.resize(i + 1);
    GoFirst();
    // A leaf with no entries gives nothing to return. Looping again finds its index 0 is not below
    // Count() - 1, so the walk climbs past it to the next entry higher up.
    if (stack.back().Count() == 0) continue;
    return true;
  }
}

// Returns nullopt for an unpositioned cursor, and for a leaf index past the last entry, which is
// where a seek beyond every key lands. A nested bucket comes back with is_bucket set and an empty
// value, so its stored header never reaches callers.
std::optional<Item> CursorState::Current() {
  if (stack.empty()) return std::nullopt;
  const CursorRef& r = stack.back();
  if (r.index >= r.Count()) return std::nullopt;
  Item item;
  uint32_t flags;
  if (r.node) {
    const Inode& in = r.node->inodes[r.index];
    item.key = in.key;
    item.value = in.value;
    flags = in.flags;
  } else {
    PageView::LeafEntry e = r.page.Leaf(r.index);
    item.key = e.key;
    item.value = e.value;
    flags = e.flags;
  }
  if (flags & kBucketFlag) {
    item.is_bucket = true;
    item.value = {};
  }
  return item;
}

// Records what Next needs: whether the cursor stands on an entry, the bucket generation at that
// moment, and a copy of the key in last_key. If the generation later differs, Next finds its place
// again by that key.
std::optional<Item> CursorState::Remember(std::optional<Item> item) {
  positioned = item.has_value();
  generation = bucket->generation;
  if (item) last_key.assign(item->key);
  return item;
}

// Turns the cursor's path into nodes so that its leaf can be changed. It starts at the root
// through NodeFor and then follows ChildAt with each level's stack index. That works because a
// node read from a page keeps the page's entries in the same order. The stack must come from
// SeekStack on this bucket.
Node* CursorState::LeafNode() {
  // Materialise the path from the root down to the leaf under the cursor.
  Node* n = stack[0].node;
  if (!n) n = bucket->NodeFor(bucket->root, nullptr);
  for (size_t i = 0; i + 1 < stack.size(); ++i) {
    if (n->is_leaf) base::Fatal("kv: expected a branch node at page ", n->pgid);
    n = n->ChildAt(stack[i].index);
  }
  if (!n->is_leaf) base::Fatal("kv: expected a leaf node at page ", n->pgid);
  return n;
}

// ---- Bucket state -------------------------------------------------------------------------------

namespace {

// Opens a nested bucket from its stored value; `where` names the page holding it, for messages.
std::unique_ptr<BucketState> openBucket(TxState* tx, std::string_view value, uint64_t where) {
  // A stored bucket value starts with its root page id and its sequence, each a little-endian
  // 64-bit number. A shorter value cannot be opened at all.
  if (value.size() < kBucketHeaderSize) {
    base::Fatal("kv: bucket value of ", value.size(), " bytes in page ", where);
  }
  auto child = std::make_unique<BucketState>(tx);
  const uint8_t* v = reinterpret_cast<const uint8_t*>(value.data());
  child->root = base::LoadLE<uint64_t>(v);
  child->sequence = base::LoadLE<uint64_t>(v + 8);
  // For an inline bucket the leaf image follows the header inside the value itself. inline_page
  // therefore points at those bytes and does not copy them, and it carries the containing page's
  // id only for messages.
  if (child->root == 0) {
    child->inline_page.data = v + kBucketHeaderSize;
    child->inline_page.extent = value.size() - kBucketHeaderSize;
    child->inline_page.id = where;
    child->inline_page.inline_page = true;
    child->inline_page.CheckTreePage();
  }
  return child;
}

uint64_t stackPage(const std::vector<CursorRef>& stack) {
  const CursorRef& r = stack.back();
  return r.node ? r.node->pgid : r.page.id;
}

}  // namespace

// Opened children are kept in buckets by name, so every lookup in a transaction returns the same
// BucketState and the same handle. A name that is missing, or that holds a plain value, gives
// null.
BucketState* BucketState::Child(std::string_view name) {
  if (auto it = buckets.find(name); it != buckets.end()) return it->second.get();
  std::vector<CursorRef> stack;
  SeekStack(this, name, &stack);
  CursorState c;
  c.bucket = this;
  c.stack = std::move(stack);
  const CursorRef& top = c.stack.back();
  // An index equal to the count means the name sorts after every key in the leaf, so there is no
  // entry to look at.
  if (top.index >= top.Count()) return nullptr;
  uint32_t flags;
  std::string_view key, value;
  if (top.node) {
    const Inode& in = top.node->inodes[top.index];
    flags = in.flags;
    key = in.key;
    value = in.value;
  } else {
    PageView::LeafEntry e = top.page.Leaf(top.index);
    flags = e.flags;
    key = e.key;
    value = e.value;
  }
  if (key != name || !(flags & kBucketFlag)) return nullptr;
  auto child = openBucket(tx, value, stackPage(c.stack));
  BucketState* raw = child.get();
  buckets.emplace(std::string(name), std::move(child));
  return raw;
}

// The checks run in this order: closed, read-only, empty name, name too long. An existing plain
// value under the name gives ErrIncompatibleValue. An existing bucket gives ErrBucketExists,
// unless if_missing is set, in which case that bucket is returned.
base::Result<BucketState*> BucketState::CreateChild(std::string_view name, bool if_missing) {
  if (tx->done) return {nullptr, ErrTxClosed};
  if (!tx->writable) return {nullptr, ErrTxNotWritable};
  if (name.empty()) return {nullptr, ErrBucketNameRequired};
  if (name.size() > kMaxKeySize) return {nullptr, ErrKeyTooLarge};
  CursorState c;
  c.bucket = this;
  SeekStack(this, name, &c.stack);
  if (std::optional<Item> at = c.Current(); at && at->key == name) {
    if (!at->is_bucket) return {nullptr, ErrIncompatibleValue};
    if (!if_missing) return {nullptr, ErrBucketExists};
    return {Child(name), {}};
  }
  // The name is copied into the transaction arena because the leaf node keeps a view of it after
  // the caller's string is gone.
  std::string_view key = tx->arena.Copy(name);
  c.LeafNode()->Put(key, key, emptyBucketValue(tx->arena), 0, kBucketFlag);
  // Raising the generation makes open cursors find their place again before they step.
  ++generation;
  return {Child(name), {}};
}

// Copies the key and the value into the arena. It then overwrites the entry in place on an exact
// match, or inserts at the lower-bound index, which keeps the leaf sorted. For example, putting
// "b" into a leaf holding "a" and "c" inserts at index 1. An existing nested bucket under the key
// is refused.
base::Error BucketState::PutValue(std::string_view key, std::string_view value) {
  if (tx->done) return ErrTxClosed;
  if (!tx->writable) return ErrTxNotWritable;
  if (key.empty()) return ErrKeyRequired;
  if (key.size() > kMaxKeySize) return ErrKeyTooLarge;
  if (value.size() > kMaxValueSize) return ErrValueTooLarge;
  CursorState c;
  c.bucket = this;
  SeekStack(this, key, &c.stack);
  std::optional<Item> at = c.Current();
  bool exact = at && at->key == key;
  if (exact && at->is_bucket) return ErrIncompatibleValue;
  size_t index = c.stack.back().index;
  std::string_view k = tx->arena.Copy(key);
  std::string_view v = tx->arena.Copy(value);
  // The node read from the leaf holds the same entries at the same places as the cursor saw.
  Node* leaf = c.LeafNode();
  Inode in{0, 0, k, v};
  if (exact) {
    leaf->inodes[index] = in;
  } else {
    leaf->inodes.Insert(index, in);
  }
  ++generation;
  return {};
}

// A changed bucket can be stored inline only when its root is a leaf with no nested buckets, and
// the page header plus each entry's element, key and value come to at most page_size / 4. With
// 4096-byte pages that limit is 1024 bytes. An unchanged bucket has no root_node and gives false.
bool BucketState::Inlineable() const {
  const Node* n = root_node;
  if (!n || !n->is_leaf) return false;
  size_t size = kPageHeaderSize;
  size_t limit = tx->page_size / 4;
  bool ok = true;
  for (size_t i = 0; i < n->inodes.size() && ok; ++i) {
    const Inode& in = n->inodes[i];
    size += kElementSize + in.key.size() + in.value.size();
    if ((in.flags & kBucketFlag) || size > limit) ok = false;
  }
  return ok;
}

// Frees the pages of a bucket that is about to be written inline: its tree is its root leaf.
void BucketState::FreeTree() {
  // Inlineable has already found the tree to be a single root leaf, so freeing root_node releases
  // every page the bucket had. Setting root to 0 makes WriteInline record the bucket as inline.
  if (root == 0) return;
  root_node->Free();
  root = 0;
}

// Writes the header (root, which is 0 after FreeTree, then the sequence) and the root leaf's image
// with page id 0 behind it. This is the layout openBucket reads back.
std::string_view BucketState::WriteInline() {
  size_t size = root_node->Size();
  uint8_t* v = tx->arena.Alloc(kBucketHeaderSize + size);
  base::StoreLE<uint64_t>(v, root);
  base::StoreLE<uint64_t>(v + 8, sequence);
  root_node->Write(v + kBucketHeaderSize, 0, 0);
  return std::string_view(reinterpret_cast<const char*>(v), kBucketHeaderSize + size);
}

// Nodes are rebalanced first, in the order they were built, skipping dead ones. Then each open
// child bucket rebalances its own nodes.
void BucketState::Rebalance() {
  // Merging may add nodes (siblings brought in); those are not unbalanced, so a pass over the nodes
  // as they stood is enough.
  for (size_t i = 0, n = node_order.size(); i < n; ++i) {
    if (!node_order[i]->dead) node_order[i]->Rebalance();
  }
  for (auto& [name, child] : buckets) child->Rebalance();
}

// Children are spilled first, so each child's new value is known before this bucket's leaf is
// written. That value is either its inline image or a header holding its new root page id. Putting
// it into this bucket's leaf creates this bucket's nodes, and that in turn makes the spill of this
// bucket's own tree below go ahead.
base::Error BucketState::Spill() {
  for (auto& [name, child] : buckets) {
    std::string_view value;
    if (child->Inlineable()) {
      child->FreeTree();
      value = child->WriteInline();
    } else {
      if (base::Error err = child->Spill()) return err;
      uint8_t* v = tx->arena.Alloc(kBucketHeaderSize);
      base::StoreLE<uint64_t>(v, child->root);
      base::StoreLE<uint64_t>(v + 8, child->sequence);
      value = std::string_view(reinterpret_cast<const char*>(v), kBucketHeaderSize);
    }
    // A bucket none of whose nodes changed keeps its stored value.
    if (!child->root_node) continue;
    CursorState c;
    c.bucket = this;
    SeekStack(this, name, &c.stack);
    std::optional<Item> at = c.Current();
    if (!at || at->key != name || !at->is_bucket) {
      base::Fatal("kv: bucket entry misplaced in page ", stackPage(c.stack));
    }
    c.LeafNode()->Put(at->key, at->key, value, 0, kBucketFlag);
  }
  if (!root_node) return {};
  if (base::Error err = root_node->Spill()) return err;
  // Spilling can split the root and put a new node above it, so the bucket root is taken as the
  // topmost node.
  root_node = root_node->Root();
  // A root page at or above the high-water mark was never allocated in this file, and the process
  // stops instead of committing it.
  if (root_node->pgid >= tx->meta.pgid) {
    base::Fatal("kv: bucket root page ", root_node->pgid, " at or above the high-water mark ",
                tx->meta.pgid);
  }
  root = root_node->pgid;
  return {};
}

}  // namespace kv::detail

// ---- Public Bucket and Cursor -------------------------------------------------------------------

namespace kv {

using detail::BucketState;
using detail::CursorState;

Bucket::~Bucket() = default;

// Walks down like SeekStack but keeps no path and builds no nodes. It returns nullopt for a closed
// transaction, an empty key, a missing key or a nested bucket's name.
std::optional<std::string_view> Bucket::Get(std::string_view key) {
  BucketState* b = state_;
  if (b->tx->done || key.empty()) return std::nullopt;
  // The same descent as a cursor's seek, without keeping the path.
  uint64_t pgid = b->root;
  for (size_t depth = 0;; ++depth) {
    if (depth >= detail::kMaxTreeDepth) {
      base::Fatal("kv: tree deeper than ", detail::kMaxTreeDepth, " levels at page ", pgid,
                  " (a cycle)");
    }
    detail::PageView page;
    detail::Node* node;
    b->PageNode(pgid, &page, &node);
    if (node) {
      size_t i = node->inodes.LowerBound(key);
      size_t n = node->inodes.size();
      if (node->is_leaf) {
        if (i >= n) return std::nullopt;
        const detail::Inode& in = node->inodes[i];
        if (in.key != key || (in.flags & detail::kBucketFlag)) return std::nullopt;
        return in.value;
      }
      if (n == 0) base::Fatal("kv: branch node of page ", node->pgid, " has no entries");
      // At a branch it moves back one entry unless the key matched exactly or sorts before every
      // key. For keys "b" and "f": "g" gives i = 2, which becomes 1; "c" gives 1, which becomes 0;
      // "a" stays at 0.
      if (i >= n || (i > 0 && node->inodes[i].key != key)) --i;
      pgid = node->inodes[i].pgid;
      continue;
    }
    page.CheckTreePage();
    bool leaf = page.IsLeaf();
    size_t n = page.Count();
    bool exact;
    size_t lo = page.Search(key, &exact);
    if (leaf) {
      if (!exact) return std::nullopt;
      detail::PageView::LeafEntry e = page.Leaf(lo);
      if (e.flags & detail::kBucketFlag) return std::nullopt;
      return e.value;
    }
    if (n == 0) base::Fatal("kv: branch page ", page.id, " has no entries");
    // A page's Search reports exact itself. When there is no exact match it points at the next
    // larger key, so the child of the entry before it is followed.
    if (!exact && lo > 0) --lo;
    pgid = page.BranchChild(lo);
  }
}

base::Error Bucket::Put(std::string_view key, std::string_view value) {
  return state_->PutValue(key, value);
}

// An empty key or a key that is not there is not an error. A nested bucket's name gives
// ErrIncompatibleValue.
base::Error Bucket::Delete(std::string_view key) {
  BucketState* b = state_;
  if (b->tx->done) return ErrTxClosed;
  if (!b->tx->writable) return ErrTxNotWritable;
  if (key.empty()) return {};
  CursorState c;
  c.bucket = b;
  detail::SeekStack(b, key, &c.stack);
  std::optional<Item> at = c.Current();
  if (!at || at->key != key) return {};
  if (at->is_bucket) return ErrIncompatibleValue;
  c.LeafNode()->Del(key);
  ++b->generation;
  return {};
}

// The count is raised before it is returned, so the first call on a bucket whose sequence is 0
// gives 1.
base::Result<uint64_t> Bucket::NextSequence() {
  BucketState* b = state_;
  if (b->tx->done) return {0, ErrTxClosed};
  if (!b->tx->writable) return {0, ErrTxNotWritable};
  // Bring the root node in so that the bucket counts as changed and its header is written.
  if (!b->root_node) b->NodeFor(b->root, nullptr);
  ++b->generation;
  return {++b->sequence, {}};
}

uint64_t Bucket::Sequence() const { return state_->sequence; }

base::Error Bucket::SetSequence(uint64_t value) {
  BucketState* b = state_;
  if (b->tx->done) return ErrTxClosed;
  if (!b->tx->writable) return ErrTxNotWritable;
  if (!b->root_node) b->NodeFor(b->root, nullptr);
  ++b->generation;
  b->sequence = value;
  return {};
}

// The handle lives in the child's BucketState, which the parent's buckets map owns. It stays the
// same for every lookup of that name in the transaction.
Bucket* Bucket::GetBucket(std::string_view name) {
  if (state_->tx->done || name.empty()) return nullptr;
  BucketState* child = state_->Child(name);
  return child ? &child->handle : nullptr;
}

base::Result<Bucket*> Bucket::CreateBucketIfNotExists(std::string_view name) {
  auto [child, err] = state_->CreateChild(name, true);
  if (err) return {nullptr, err};
  return {&child->handle, {}};
}

base::Result<Bucket*> Bucket::CreateBucket(std::string_view name) {
  auto [child, err] = state_->CreateChild(name, false);
  if (err) return {nullptr, err};
  return {&child->handle, {}};
}

Cursor Bucket::NewCursor() {
  auto c = std::make_unique<CursorState>();
  c->bucket = state_;
  return Cursor(std::move(c));
}

// Visits entries in key order, giving nested buckets an empty value. It stops at the first error
// fn returns and passes that error on.
base::Error Bucket::ForEach(
    const std::function<base::Error(std::string_view key, std::string_view value)>& fn) {
  Cursor c = NewCursor();
  for (std::optional<Item> it = c.First(); it; it = c.Next()) {
    if (base::Error err = fn(it->key, it->value)) return err;
  }
  return {};
}

bool Bucket::Writable() const { return state_->tx->writable; }

Cursor::Cursor(std::unique_ptr<detail::CursorState> state) : state_(std::move(state)) {}
Cursor::Cursor(Cursor&&) noexcept = default;
Cursor& Cursor::operator=(Cursor&&) noexcept = default;
Cursor::~Cursor() = default;

// Starts from the bucket root and descends to the leftmost leaf. If that leaf is empty, it steps
// on to the first leaf that holds something.
std::optional<Item> Cursor::First() {
  CursorState& c = *state_;
  if (c.bucket->tx->done) return c.Remember(std::nullopt);
  c.stack.clear();
  detail::CursorRef ref;
  c.bucket->PageNode(c.bucket->root, &ref.page, &ref.node);
  if (!ref.node) ref.page.CheckTreePage();
  c.stack.push_back(ref);
  c.GoFirst();
  if (c.stack.back().Count() == 0 && !c.Step()) return c.Remember(std::nullopt);
  return c.Remember(c.Current());
}

// If the bucket has changed since the last call, the cursor finds its place again by the last key.
// When the entry found there is a different key, for example because the old one was deleted, that
// entry is already the next one and is returned without stepping.
std::optional<Item> Cursor::Next() {
  CursorState& c = *state_;
  if (!c.positioned || c.bucket->tx->done) return c.Remember(std::nullopt);
  if (c.generation != c.bucket->generation) {
    // The bucket changed since: find the place again by the last key returned.
    std::string last = c.last_key;
    detail::SeekStack(c.bucket, last, &c.stack);
    std::optional<Item> at = c.Current();
    // No entry means the lower bound fell past the end of its leaf, so the next entry, if there is
    // one, lies in a later leaf.
    if (!at) {
      if (!c.Step()) return c.Remember(std::nullopt);
      at = c.Current();
    }
    if (at && at->key != last) return c.Remember(at);
  }
  if (!c.Step()) return c.Remember(std::nullopt);
  return c.Remember(c.Current());
}

// Gives the first entry whose key is at or above key, moving to the following leaf when the
// position falls past the end of one. It gives nullopt when nothing sorts at or after key.
std::optional<Item> Cursor::Seek(std::string_view key) {
  CursorState& c = *state_;
  if (c.bucket->tx->done) return c.Remember(std::nullopt);
  detail::SeekStack(c.bucket, key, &c.stack);
  std::optional<Item> at = c.Current();
  if (!at) {
    if (!c.Step()) return c.Remember(std::nullopt);
    at = c.Current();
  }
  return c.Remember(at);
}

}  // namespace kv
