"""The self-test's README.txt numbers the places where run-tests looks for
the relay from 1, one number for each place, in the order of its search."""

import re


def test_the_readme_numbers_each_place_in_turn(given):
    with open(given.readme, encoding="utf-8") as readme:
        text = readme.read()
    listing = text.split("in these places, in this order:", 1)[-1].split("When there is none", 1)[0]
    numbers = [int(number) for number in re.findall(r"^  (\d+)\. ", listing, re.MULTILINE)]
    places = given.places.split(",")
    assert numbers == list(range(1, len(places) + 1)), (
        f"{given.readme} numbers its list of places {numbers}, where run-tests looks in "
        f"{len(places)} places in turn")
