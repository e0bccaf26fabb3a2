// In-memory nodes of a write transaction: changing entries, and at commit merging under-filled
// nodes, splitting large ones and writing each as a page image to newly allocated pages.
#include <algorithm>

#include "base/log.h"
#include "kv/internal.h"

namespace kv::detail {

// Adds the page header size, then one element record plus the key and value bytes for each entry.
// For example, keys of 3 and 5 bytes with values of 10 and 0 bytes give kPageHeaderSize + 2 *
// kElementSize + 18.
size_t Node::Size() const {
  size_t sz = kPageHeaderSize;
  inodes.ForEach([&](const Inode& in) { sz += kElementSize + in.key.size() + in.value.size(); });
  return sz;
}

// Sums the same terms as Size but stops once the running total reaches v, so checking a large node
// against one page does not walk every entry. The result always equals Size() < v.
bool Node::SizeLessThan(size_t v) const {
  size_t sz = kPageHeaderSize;
  for (size_t i = 0; i < inodes.size() && sz < v; ++i) {
    sz += kElementSize + inodes[i].key.size() + inodes[i].value.size();
  }
  return sz < v;
}

Node* Node::Root() {
  Node* n = this;
  while (n->parent) n = n->parent;
  return n;
}

// Finds the first entry whose key is not less than the child's key. This relies on child->key
// equalling the key of its entry in this node, which Read and Spill keep true.
size_t Node::ChildIndex(const Node* child) const { return inodes.LowerBound(child->key); }

Node* Node::ChildAt(size_t index) {
  // Leaf entries hold values, not page ids, so asking a leaf for a child is fatal.
  if (is_leaf) base::Fatal("kv: child ", index, " asked of leaf node of page ", pgid);
  return bucket->NodeFor(inodes[index].pgid, this);
}

Node* Node::NextSibling() {
  if (!parent) return nullptr;
  size_t index = parent->ChildIndex(this);
  // Siblings are looked for only under the same parent. The last child has no next sibling even if
  // a cousin follows it.
  if (index + 1 >= parent->inodes.size()) return nullptr;
  return parent->ChildAt(index + 1);
}

Node* Node::PrevSibling() {
  if (!parent) return nullptr;
  size_t index = parent->ChildIndex(this);
  if (index == 0) return nullptr;
  return parent->ChildAt(index - 1);
}

// Removes only the in-memory child pointer, and only its first occurrence; callers pair this with
// Del to drop the entry itself.
void Node::RemoveChild(const Node* child) {
  auto it = std::find(children.begin(), children.end(), child);
  if (it != children.end()) children.erase(it);
}

void Node::Put(std::string_view old_key, std::string_view new_key, std::string_view value,
               uint64_t child, uint32_t flags) {
  // A child id must lie below the transaction's high-water mark meta.pgid. Leaf puts pass 0, which
  // always passes this check.
  if (child >= bucket->tx->meta.pgid) {
    base::Fatal("kv: page ", child, " at or above the high-water mark ", bucket->tx->meta.pgid,
                " put into node of page ", pgid);
  }
  if (old_key.empty() || new_key.empty()) base::Fatal("kv: empty key put into node of page ", pgid);
  // Looks the entry up by old_key and stores it under new_key. If old_key is present, the entry is
  // replaced in place; otherwise the new entry is inserted at old_key's sorted position. Spill
  // uses this to rename a child's entry to its current first key.
  size_t index = inodes.LowerBound(old_key);
  Inode in{flags, child, new_key, value};
  if (index < inodes.size() && inodes[index].key == old_key) {
    inodes[index] = in;
  } else {
    inodes.Insert(index, in);
  }
}

void Node::Del(std::string_view k) {
  size_t index = inodes.LowerBound(k);
  // A missing key is a no-op and leaves unbalanced unchanged; only an actual removal marks the
  // node for Rebalance.
  if (index >= inodes.size() || inodes[index].key != k) return;
  inodes.Erase(index);
  unbalanced = true;
}

// Rebuilds inodes from a stored page. Leaf entries take flags, key and value; branch entries take
// a child id and a key. Afterwards the node's own key is its first key, or empty for a page with
// no entries.
void Node::Read(const PageView& page, uint64_t id) {
  page.CheckTreePage();
  pgid = id;
  is_leaf = page.IsLeaf();
  size_t n = page.Count();
  inodes.Clear();
  for (size_t i = 0; i < n; ++i) {
    Inode in;
    if (is_leaf) {
      PageView::LeafEntry e = page.Leaf(i);
      in.flags = e.flags;
      in.key = e.key;
      in.value = e.value;
    } else {
      in.pgid = page.BranchChild(i);
      in.key = page.BranchKey(i);
    }
    if (in.key.empty()) page.Damaged("empty key");
    inodes.PushBack(in);
  }
  key = n > 0 ? inodes[0].key : std::string_view();
}

// Lays out the header fields (id at 0, kind at 8, count at 10, overflow at 12), then one element
// record per entry, then the key and value bytes packed in entry order.
void Node::Write(uint8_t* buf, uint64_t id, uint32_t overflow) const {
  // The entry count is stored in a 16-bit field, so counts of 0xFFFF and above are refused.
  if (inodes.size() >= 0xFFFF) {
    base::Fatal("kv: node of ", inodes.size(), " entries cannot be written to page ", id);
  }
  base::StoreLE<uint64_t>(buf, id);
  base::StoreLE<uint16_t>(buf + 8, is_leaf ? kLeafPage : kBranchPage);
  base::StoreLE<uint16_t>(buf + 10, static_cast<uint16_t>(inodes.size()));
  base::StoreLE<uint32_t>(buf + 12, overflow);
  size_t off = kPageHeaderSize + kElementSize * inodes.size();
  size_t i = 0;
  inodes.ForEach([&](const Inode& in) {
    if (in.key.empty()) base::Fatal("kv: empty key written to page ", id);
    uint8_t* e = buf + kPageHeaderSize + kElementSize * i;
    // pos is the distance from this element record to its data. With two entries, entry 0 gets 2 *
    // kElementSize and entry 1 gets kElementSize plus entry 0's key and value lengths.
    uint32_t pos = static_cast<uint32_t>(off - (kPageHeaderSize + kElementSize * i));
    if (is_leaf) {
      base::StoreLE<uint32_t>(e, in.flags);
      base::StoreLE<uint32_t>(e + 4, pos);
      base::StoreLE<uint32_t>(e + 8, static_cast<uint32_t>(in.key.size()));
      base::StoreLE<uint32_t>(e + 12, static_cast<uint32_t>(in.value.size()));
    } else {
      if (in.pgid == id && id != 0) base::Fatal("kv: branch page ", id, " would point at itself");
      base::StoreLE<uint32_t>(e, pos);
      base::StoreLE<uint32_t>(e + 4, static_cast<uint32_t>(in.key.size()));
      base::StoreLE<uint64_t>(e + 8, in.pgid);
    }
    std::memcpy(buf + off, in.key.data(), in.key.size());
    off += in.key.size();
    // Branch entries write no value bytes; only the key follows their element.
    if (is_leaf && !in.value.empty()) {
      std::memcpy(buf + off, in.value.data(), in.value.size());
      off += in.value.size();
    }
    ++i;
  });
}

void Node::Free() {
  // A pgid of 0 means the node has no stored page. Otherwise the page and its overflow pages go to
  // the freelist as pending frees of this txid, and pgid is cleared so a second call does nothing.
  if (pgid == 0) return;
  TxState* tx = bucket->tx;
  PageView p = tx->Page(pgid);
  tx->db->freelist.Free(tx->meta.txid, pgid, p.Overflow());
  pgid = 0;
}

// Merging. A node that lost entries is merged into a neighbour when it is small (at most a quarter
// page) or holds too few entries; an empty node leaves its parent; a branch root left with one
// child is replaced by that child.
void Node::Rebalance() {
  // The flag is cleared before any work, so the recursive calls through parent and siblings visit
  // each node at most once per marking.
  if (!unbalanced || dead) return;
  unbalanced = false;

  size_t threshold = bucket->tx->page_size / 4;
  // For a 4096-byte page the threshold is 1024 bytes. A node is kept only if it is bigger than
  // that and also holds more than MinKeys() entries.
  if (Size() > threshold && inodes.size() > MinKeys()) return;

  if (!parent) {
    // Collapses a branch root with a single child by pulling the child's entries and children into
    // the root. Loaded grandchildren are re-parented to the root, and the child's page is freed.
    // The loop repeats while the result is again a branch with one entry.
    while (!is_leaf && inodes.size() == 1) {
      Node* child = bucket->NodeFor(inodes[0].pgid, this);
      is_leaf = child->is_leaf;
      inodes = child->inodes;
      children = child->children;
      if (!is_leaf) {
        inodes.ForEach([&](const Inode& in) {
          if (auto it = bucket->nodes.find(in.pgid); it != bucket->nodes.end())
            it->second->parent = this;
        });
      }
      child->parent = nullptr;
      child->children.clear();
      bucket->ForgetNode(child);
      child->Free();
    }
    return;
  }

  if (inodes.empty()) {
    // An empty non-root node removes its entry from the parent, drops out of the bucket and frees
    // its page. The parent has just lost an entry, so it is rebalanced next.
    parent->Del(key);
    parent->RemoveChild(this);
    bucket->ForgetNode(this);
    Free();
    parent->Rebalance();
    return;
  }

  if (parent->inodes.size() < 2) {
    // A parent with a single child (only a file written elsewhere has one): merge the parent first.
    parent->unbalanced = true;
    parent->Rebalance();
    return;
  }

  // The first child absorbs its right neighbour; any other node merges into its left neighbour.
  // Either way the surviving node is the left one, so its existing parent entry and first key stay
  // valid.
  bool use_next = parent->ChildIndex(this) == 0;
  Node* target = use_next ? NextSibling() : PrevSibling();
  if (!target) return;

  // Only branch nodes have loaded child nodes to move. Child nodes not present in bucket->nodes
  // are skipped, since they have no in-memory parent pointer to fix.
  auto adopt = [&](Node* from, Node* to) {
    if (from->is_leaf) return;
    from->inodes.ForEach([&](const Inode& in) {
      auto it = bucket->nodes.find(in.pgid);
      if (it == bucket->nodes.end()) return;
      Node* child = it->second;
      if (child->parent) child->parent->RemoveChild(child);
      child->parent = to;
      to->children.push_back(child);
    });
  };

  // p keeps the parent for the final Rebalance, whichever of the two nodes was removed.
  Node* p = parent;
  if (use_next) {
    adopt(target, this);
    inodes.Append(target->inodes);
    p->Del(target->key);
    p->RemoveChild(target);
    bucket->ForgetNode(target);
    target->Free();
  } else {
    adopt(this, target);
    target->inodes.Append(inodes);
    p->Del(key);
    p->RemoveChild(this);
    bucket->ForgetNode(this);
    Free();
  }
  p->Rebalance();
}

// Splitting: a node of more than 2 * kMinKeysPerPage entries whose image reaches a page is cut
// where the running size first passes the fill threshold, keeping at least kMinKeysPerPage entries
// on each side; the right part is cut again while it still qualifies.
std::vector<Node*> Node::Split(size_t page_size) {
  std::vector<Node*> out;
  Node* n = this;
  // The fill threshold is page_size scaled by kFillPercent.
  size_t threshold = static_cast<size_t>(page_size * kFillPercent);
  while (true) {
    // A node stops being split once it has at most 2 * kMinKeysPerPage entries or its image fits
    // under one page.
    if (n->inodes.size() <= kMinKeysPerPage * 2 || n->SizeLessThan(page_size)) {
      out.push_back(n);
      return out;
    }
    size_t index = 0, sz = kPageHeaderSize;
    // The loop never reaches the last kMinKeysPerPage entries, so the right part always keeps at
    // least that many. If kMinKeysPerPage were 2 with 10 entries, i runs 0–7. Passing the
    // threshold at i=5 moves entries 5–9; never passing it leaves index at 7 and moves entries
    // 7–9.
    for (size_t i = 0; i < n->inodes.size() - kMinKeysPerPage; ++i) {
      index = i;
      const Inode& in = n->inodes[i];
      size_t el = kElementSize + in.key.size() + in.value.size();
      if (i >= kMinKeysPerPage && sz + el > threshold) break;
      sz += el;
    }
    // A node with no parent gets a fresh branch root with no entries. Spill later puts each
    // piece's entry into it and writes it.
    if (!n->parent) {
      Node* root = bucket->tx->NewNode(bucket);
      root->is_leaf = false;
      root->children.push_back(n);
      n->parent = root;
    }
    Node* next = bucket->tx->NewNode(bucket);
    next->is_leaf = n->is_leaf;
    next->parent = n->parent;
    n->parent->children.push_back(next);
    // Entries from index onward move into the new right node.
    next->inodes = n->inodes.SplitOff(index);
    out.push_back(n);
    n = next;
  }
}

// Writing out: children first in key order, then this node (split as needed), each piece to freshly
// allocated pages, its parent entry keyed by its first key; a root made by a split goes last.
base::Error Node::Spill() {
  // The spilled flag keeps a node from being written twice when it is reached both from its parent
  // and again through the upward call at the end.
  if (spilled) return {};
  TxState* tx = bucket->tx;

  for (const Node* c : children) {
    // Sorting reads each child's first key, so an empty child is fatal here.
    if (c->inodes.empty()) base::Fatal("kv: empty node of page ", c->pgid, " under page ", pgid);
  }
  std::sort(children.begin(), children.end(), [](const Node* a, const Node* b) {
    return CompareKeys(a->inodes[0].key, b->inodes[0].key) < 0;
  });
  for (size_t i = 0; i < children.size(); ++i) {
    // Children are written first so their new page ids are put into this node before this node's
    // own image is written.
    if (base::Error err = children[i]->Spill()) return err;
  }
  children.clear();

  for (Node* node : Split(tx->page_size)) {
    // Every written piece goes to freshly allocated pages; its old page, if any, becomes a pending
    // free of this txid.
    if (node->pgid > 0) {
      tx->db->freelist.Free(tx->meta.txid, node->pgid, tx->Page(node->pgid).Overflow());
      node->pgid = 0;
    }
    // Whole pages are needed: with 4096-byte pages, a Size of 100 takes 1 page and a Size of 4096
    // or 5000 takes 2. The overflow stored is count - 1.
    uint64_t count = node->Size() / tx->page_size + 1;
    uint8_t* image = nullptr;
    auto [id, err] = tx->Allocate(count, &image);
    if (err) return err;
    if (id >= tx->meta.pgid) {
      base::Fatal("kv: page ", id, " allocated at or above the high-water mark ", tx->meta.pgid);
    }
    node->pgid = id;
    node->Write(image, id, static_cast<uint32_t>(count - 1));
    node->spilled = true;
    if (node->parent) {
      if (node->inodes.empty()) base::Fatal("kv: empty node written to page ", id);
      // A piece made by Split has an empty key, so it is looked up by its first key. Otherwise the
      // old key finds its entry, which is then renamed to the current first key.
      std::string_view k = node->key.empty() ? node->inodes[0].key : node->key;
      node->parent->Put(k, node->inodes[0].key, {}, node->pgid, 0);
      node->key = node->inodes[0].key;
    }
  }

  // A root created by Split has pgid 0 and is not yet spilled. It is written from here, after all
  // its pieces have put their entries into it.
  if (parent && parent->pgid == 0 && !parent->spilled) {
    children.clear();
    return parent->Spill();
  }
  return {};
}

}  // namespace kv::detail
