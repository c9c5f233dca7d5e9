include 'nonexistent.e'
defc hi = say 'hi'
