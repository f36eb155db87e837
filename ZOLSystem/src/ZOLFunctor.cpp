// SPDX-License-Identifier: Apache-2.0
// ZOLFunctor.cpp

#include "ZOLFunctor.h"

// Out-of-line functor destructors; a ZOLBaseFunctor deletes the body it holds.
_ZOLBaseFunctorBody::~_ZOLBaseFunctorBody() = default;

ZOLBaseFunctor::~ZOLBaseFunctor() {
    delete body;
}

ZOLFunctor0::~ZOLFunctor0() = default;
