#include <Foundation/NSAutoreleasePool.h>
#include <Foundation/NSObject.h>

#include <gtest/gtest.h>

#include "ResourceCounts.h"

TEST(AutoreleasePool, DrainGivesBackTheReference) {
  const ResourceCounts before = ResourceCounts::now();
  NSAutoreleasePool* pool = NSAutoreleasePool::alloc()->init();
  NSObject* object = NSObject::alloc()->init();
  object->retain();
  object->autorelease();
  EXPECT_EQ(object->retainCount(), 2u);
  pool->drain();
  EXPECT_EQ(object->retainCount(), 1u);
  object->release();
  EXPECT_EQ(ResourceCounts::now(), before);
}
