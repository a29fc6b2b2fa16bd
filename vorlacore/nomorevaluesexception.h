#ifndef VORLACORE_NOMOREVALUESEXCEPTION_H
#define VORLACORE_NOMOREVALUESEXCEPTION_H

// Thrown by value by a cube's next when an iteration has run out. It carries
// nothing and prints nothing.
class NoMoreValuesException {};

#endif
