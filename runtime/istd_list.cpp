// The untyped half of the intrusive list, shared by every element type.
#include "runtime/istd_list.h"

namespace istd {

void listElementBase::remove()
{
    if (!list_) return;
    if (prev_) prev_->next_ = next_;
    else list_->first_ = next_;
    if (next_) next_->prev_ = prev_;
    else list_->last_ = prev_;
    list_ = nullptr;
    prev_ = next_ = nullptr;
}

// Each remove() moves first_ on to the next element, so the loop runs until the list is empty.
listBase::~listBase()
{
    while (first_) first_->remove();
}

void listBase::pushBack(listElementBase* e)
{
    // Must run before last_ is read: e may itself be the last element here, and would then be
    // linked to itself.
    e->remove();
    e->list_ = this;
    e->prev_ = last_;
    e->next_ = nullptr;
    if (last_) last_->next_ = e;
    else first_ = e;
    last_ = e;
}

void listBase::insertBefore(listElementBase* e, listElementBase* before)
{
    if (!before || e == before) {
        if (!before) pushBack(e);
        return;
    }
    // Unlink first: if e already stands just ahead of before, before->prev_ is e until this call
    // repairs it.
    e->remove();
    e->list_ = this;
    e->next_ = before;
    e->prev_ = before->prev_;
    if (before->prev_) before->prev_->next_ = e;
    else first_ = e;
    before->prev_ = e;
}

void listBase::pushFront(listElementBase* e)
{
    e->remove();
    e->list_ = this;
    e->prev_ = nullptr;
    e->next_ = first_;
    if (first_) first_->prev_ = e;
    else last_ = e;
    first_ = e;
}

}
