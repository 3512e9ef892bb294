// Intrusive doubly linked list.
//
// The stored object derives from istd::listElement<T> (several times, with
// different tags, when it sits in several lists at once). The list never
// allocates and never owns its elements: destroying an element takes it out of
// its list, destroying a list leaves its elements alive and in no list.
//
//   class Job : public istd::listElement<Job> { ... };
//   istd::list<Job> jobs;
//   jobs.push_back(job);
//   for (Job* j = jobs.front(); j; j = j->goNext()) ...
//
// An object in two lists:
//   struct ByName; struct ByAge;
//   class Person : public istd::listElement<Person, ByName>,
//                  public istd::listElement<Person, ByAge> { ... };
//   istd::list<Person, ByName> byName;
#pragma once

namespace istd {

class listBase;

// The untyped part shared by every element type.
class listElementBase {
public:
    listElementBase() : list_(nullptr), prev_(nullptr), next_(nullptr) {}
    listElementBase(const listElementBase&) = delete;
    listElementBase& operator=(const listElementBase&) = delete;
    virtual ~listElementBase() { remove(); }
    virtual int Hook2() { return 0; }
    virtual void Hook3() {}
    virtual void Hook4() {}

    // Takes the element out of its list; nothing when it is in none.
    void remove();

protected:
    friend class listBase;
    listBase* list_;
    listElementBase* prev_;
    listElementBase* next_;
};

// The untyped part shared by every list type.
class listBase {
public:
    listBase() : first_(nullptr), last_(nullptr) {}
    listBase(const listBase&) = delete;
    listBase& operator=(const listBase&) = delete;
    virtual ~listBase();

    // Both take the element out of any list it is in first (this one too).
    void pushBack(listElementBase* e);
    void pushFront(listElementBase* e);
    // Takes e out of any list and links it before `before`, an element of
    // this list; a null `before` appends.
    void insertBefore(listElementBase* e, listElementBase* before);
    bool empty() const { return first_ == nullptr; }

protected:
    friend class listElementBase;
    listElementBase* first_;
    listElementBase* last_;

    static listElementBase* nextOf(const listElementBase* e) { return e->next_; }
    static listElementBase* prevOf(const listElementBase* e) { return e->prev_; }
    static listBase* listOf(const listElementBase* e) { return e->list_; }
};

template <class T, class Tag = T> class list;

template <class T, class Tag = T>
class listElement : public listElementBase {
public:
    T* goNext() const { return cast(next_); }
    T* goPrev() const { return cast(prev_); }
    list<T, Tag>* getList() const { return static_cast<list<T, Tag>*>(list_); }
    bool inList() const { return list_ != nullptr; }

    static T* cast(listElementBase* e)
    {
        return e ? static_cast<T*>(static_cast<listElement*>(e)) : nullptr;
    }
};

template <class T, class Tag>
class list : public listBase {
public:
    typedef listElement<T, Tag> element;

    T* front() const { return element::cast(first_); }
    T* back() const { return element::cast(last_); }
    void push_back(T* e) { pushBack(static_cast<element*>(e)); }
    void push_front(T* e) { pushFront(static_cast<element*>(e)); }
    void insert_before(T* e, T* before)
    {
        insertBefore(static_cast<element*>(e), before ? static_cast<element*>(before) : nullptr);
    }
    // Unlinks an element of this list (nothing when it is not in this list).
    void remove(T* e)
    {
        element* el = static_cast<element*>(e);
        if (el->getList() == this) el->remove();
    }
};

template <class T, class Tag>
inline void list_push_back(list<T, Tag>* l, T* e) { l->push_back(e); }

template <class T, class Tag>
inline void list_push_front(list<T, Tag>* l, T* e) { l->push_front(e); }

}
