/*
 * Delivers notifications from a poster to the blocks registered with a centre. A notification
 * carries a name, a sending object and a dictionary, and a registration filters on the first two.
 * Posting collects the matching registrations under the centre's lock, then calls them on the
 * posting thread, in the order they were added, once the lock is free. A block may therefore add
 * or remove registrations, or post again, without deadlock.
 */
#include <Foundation/NSDictionary.h>
#include <Foundation/NSException.h>
#include <Foundation/NSNotification.h>
#include <Foundation/NSString.h>

#include <algorithm>
#include <atomic>

#include "Buffers.h"

NSNotification::NSNotification() = default;

NSNotification::~NSNotification() { releaseEach(name_, object_, userInfo_); }

NSNotification* NSNotification::alloc() { return new NSNotification(); }

// Only the name is checked for nil, and that happens before any member is set.
NSNotification* NSNotification::initWithName_object_userInfo(NSString* name, NSObject* object, NSDictionary* userInfo) {
  if (name == nullptr) {
    release();  // the caller's reference would be lost with the exception
    NSException::raise_format(NSInvalidArgumentException,
                              CFSTR("*** -[NSNotification initWithName:object:userInfo:]: nil name argument"));
  }
  name_ = static_cast<NSString*>(name->retain());
  object_ = objc_msgSend(object, &NSObject::retain);
  userInfo_ = static_cast<NSDictionary*>(objc_msgSend(userInfo, &NSObject::retain));
  return this;
}

NSNotification* NSNotification::notificationWithName_object_userInfo(NSString* name, NSObject* object,
                                                                     NSDictionary* userInfo) {
  return static_cast<NSNotification*>(alloc()->initWithName_object_userInfo(name, object, userInfo)->autorelease());
}

NSString* NSNotification::name() { return name_; }

NSObject* NSNotification::object() { return object_; }

NSDictionary* NSNotification::userInfo() { return userInfo_; }

// One registration: what it matches and the block it calls. The token handed to the caller.
class NSNotificationCenter::Observer : public NSObject {
 public:
  // The name is retained, but the object is kept as a bare address that is only compared, so a
  // registration does not prolong the object's life.
  Observer(NSString* name, NSObject* object, Block block)
      : name_(static_cast<NSString*>(objc_msgSend(name, &NSObject::retain))),
        object_(object),
        block_(std::move(block)) {}

  // A nil name or object matches anything: name "A" with a nil object takes "A" from every sender.
  // Names compare by isEqual, objects by address.
  bool matches(NSNotification* notification) {
    return (name_ == nullptr || name_->isEqual(notification->name())) &&
           (object_ == nullptr || object_ == notification->object());
  }
  void markRemoved() { removed_ = true; }
  // Calls the block unless the observer was removed since the post began.
  void deliver(NSNotification* notification) {
    // Tested just before the call, so a removal while the block is already running neither stops
    // that run nor waits for it.
    if (!removed_) {
      block_(notification);
    }
  }

 protected:
  ~Observer() override { objc_msgSend(name_, &NSObject::release); }

 private:
  NSString* const name_;
  NSObject* const object_;
  const Block block_;
  // Read without the centre's lock during a post, so that a block may remove observers.
  std::atomic<bool> removed_{false};
};

NSNotificationCenter::NSNotificationCenter() = default;

NSNotificationCenter::~NSNotificationCenter() = default;

NSNotificationCenter* NSNotificationCenter::defaultCenter() {
  static NSNotificationCenter* const center = immortal(new NSNotificationCenter());
  return center;
}

// The reference from new belongs to the list. The returned token is borrowed, and a caller that
// wants it past removeObserver has to retain it.
NSObject* NSNotificationCenter::addObserverForName_object_usingBlock(NSString* name, NSObject* object, Block block) {
  if (!block) {
    NSException::raise_format(
        NSInvalidArgumentException,
        CFSTR("*** -[NSNotificationCenter addObserverForName:object:usingBlock:]: nil block argument"));
  }
  auto* observer = new Observer(name, object, std::move(block));
  std::lock_guard lock(mutex_);
  try {
    foundation::RaisingOutOfMemory([&] { observers_.push_back(observer); });
  } catch (...) {  // no room in the list: the observer is never registered
    observer->release();
    throw;
  }
  return observer;
}

// The argument is only compared by address, so passing nil, a foreign object or a token removed
// earlier does nothing.
void NSNotificationCenter::removeObserver(NSObject* observer) {
  Observer* removed = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto found = std::find(observers_.begin(), observers_.end(), observer);
    if (found == observers_.end()) {
      return;
    }
    removed = *found;
    observers_.erase(found);
    // A post under way may already have this observer among its recipients; the flag keeps it from
    // being called there.
    removed->markRemoved();
  }
  // Done after unlocking, because the last release destroys the block and whatever it captured,
  // and such a destructor might call the centre.
  removed->release();
}

void NSNotificationCenter::postNotification(NSNotification* notification) {
  if (notification == nullptr) {
    NSException::raise_format(NSInvalidArgumentException,
                              CFSTR("*** -[NSNotificationCenter postNotification:]: nil notification argument"));
  }
  // Each recipient is retained, so that it outlives its removal during the post.
  struct Recipients : std::vector<Observer*> {
    // Also runs when a block raises: later recipients are then skipped, yet their references are
    // still dropped.
    ~Recipients() {
      for (Observer* observer : *this) {
        observer->release();
      }
    }
  } recipients;
  {
    std::lock_guard lock(mutex_);
    for (Observer* observer : observers_) {
      if (observer->matches(notification)) {
        // Added before it is retained: if the list finds no room, the destructor releases exactly
        // those that were retained.
        foundation::RaisingOutOfMemory([&] { recipients.push_back(observer); });
        observer->retain();
      }
    }
  }
  // Works on the list gathered above, so an observer added by a block first hears the next post.
  for (Observer* observer : recipients) {
    observer->deliver(notification);
  }
}

void NSNotificationCenter::postNotificationName_object_userInfo(NSString* name, NSObject* object,
                                                                NSDictionary* userInfo) {
  postNotification(NSNotification::notificationWithName_object_userInfo(name, object, userInfo));
}
