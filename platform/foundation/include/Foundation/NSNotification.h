// Notifications and the process-wide notification centre.
#pragma once

#include <Foundation/NSObject.h>

#include <functional>
#include <mutex>
#include <vector>

class NSDictionary;
class NSString;

// A named message about an object. Immutable; safe to hand from one thread to another.
class FOUNDATION_EXPORT NSNotification : public NSObject {
 public:
  // A new autoreleased notification; see initWithName_object_userInfo.
  static NSNotification* notificationWithName_object_userInfo(NSString* name, NSObject* object, NSDictionary* userInfo);
  static NSNotification* alloc();
  // Keeps a reference to each part until the notification is freed; answers the receiver.
  // `object` and `userInfo` may be nil; a nil name raises NSInvalidArgumentException.
  NSNotification* initWithName_object_userInfo(NSString* name, NSObject* object, NSDictionary* userInfo);

  // The parts given at creation, not owned by the caller.
  NSString* name();
  NSObject* object();
  NSDictionary* userInfo();

 protected:
  NSNotification();
  ~NSNotification() override;

 private:
  NSString* name_ = nullptr;
  NSObject* object_ = nullptr;
  NSDictionary* userInfo_ = nullptr;
};

// Delivers posted notifications to the observers that asked for them. Observers may be added,
// removed and notified from any thread; a post runs the observers on the posting thread.
class FOUNDATION_EXPORT NSNotificationCenter : public NSObject {
 public:
  using Block = std::function<void(NSNotification*)>;

  // The one centre of the process; it is never freed.
  static NSNotificationCenter* defaultCenter();

  // Registers `block` for the notifications named `name` (nil: any name) about `object` (nil:
  // any object; matched by identity and not retained). Answers the observer token: the centre
  // owns it and keeps it until removeObserver, so the caller must not release it. A null block
  // raises NSInvalidArgumentException.
  NSObject* addObserverForName_object_usingBlock(NSString* name, NSObject* object, Block block);
  // Unregisters an observer token and gives back the centre's reference to it; nil and tokens
  // that are not registered are ignored. Safe from inside a delivery: an observer removed
  // while a post is under way on this thread is not called again by that post, and a block
  // that removes its own token runs to its end.
  void removeObserver(NSObject* observer);

  // Calls, on the calling thread and in registration order, the block of every observer that
  // matches the notification and was registered when the post began. An exception raised by a
  // block ends the post and passes to the caller. A nil notification raises
  // NSInvalidArgumentException.
  void postNotification(NSNotification* notification);
  // Posts a new autoreleased notification made of these parts.
  void postNotificationName_object_userInfo(NSString* name, NSObject* object, NSDictionary* userInfo);

 protected:
  NSNotificationCenter();
  ~NSNotificationCenter() override;

 private:
  class Observer;
  std::mutex mutex_;
  std::vector<Observer*> observers_;  // registration order; each holds the centre's reference
};
