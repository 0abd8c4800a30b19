
  // ---- Menus and submenus ----------------------------------------------------------------------

  // One entry or a list of them: page menu objects travel as references, specs with their channel.
  function convertMenuItems(items) {
    const list = Array.isArray(items) ? items : [items];
    return list.map(function (entry) {
      return "rid" in entry ? menuReference(entry) : injectChannel(entry, entry.once);
    });
  }

  // A page object for a native item description of resource id, id and kind name.
  function itemFromKind(description) {
    const rid = description[0];
    const id = description[1];
    switch (description[2]) {
      case "Submenu":
        return new Submenu(rid, id);
      case "Icon":
        return new IconMenuItem(rid, id);
      case "Check":
        return new CheckMenuItem(rid, id);
      case "Separator":
        return new SeparatorMenuItem(rid, id);
      default:
        return new MenuItem(rid, id);
    }
  }

  function itemOrNull(reply) {
    return reply ? itemFromKind(reply) : null;
  }

  function menuFromReply(reply) {
    return reply ? new Menu(reply[0], reply[1]) : null;
  }

  function windowLabel(window) {
    return window ? window.label : null;
  }

  // The operations that a menu and a submenu share.
  function menuCommand(menu, command, extra) {
    return invoke("plugin:menu|" + command, Object.assign({ rid: menu.rid, kind: menu.kind }, extra));
  }

  // The entries of a menu or a submenu, and showing it.
  const menuMethods = {
    async append(items) {
      return menuCommand(this, "append", { items: convertMenuItems(items) });
    },

    async prepend(items) {
      return menuCommand(this, "prepend", { items: convertMenuItems(items) });
    },

    async insert(items, position) {
      return menuCommand(this, "insert", { position: position, items: convertMenuItems(items) });
    },

    async remove(item) {
      return menuCommand(this, "remove", { item: menuReference(item) });
    },

    async removeAt(position) {
      return itemFromKind(await menuCommand(this, "remove_at", { position: position }));
    },

    async items() {
      return (await menuCommand(this, "items")).map(itemFromKind);
    },

    async getAt(index) {
      return itemOrNull(await menuCommand(this, "get_at", { index: index }));
    },

    async get(id) {
      return itemOrNull(await menuCommand(this, "get", { id: id }));
    },

    // Shows the menu; resolves with the chosen item's id, or an empty text when nothing was chosen.
    async popup(position, window, align) {
      let pos = null;
      if (position) {
        pos = {};
        pos[position instanceof PhysicalPosition ? "Physical" : "Logical"] = { x: position.x, y: position.y };
      }
      return invokeWithHandler("plugin:menu|popup", {
        rid: this.rid,
        kind: this.kind,
        pos: pos,
        align: align,
        window: windowLabel(window),
      });
    },
  };

  class Submenu extends MenuItemBase {
    constructor(rid, id) {
      super(rid, id, "Submenu");
    }

    static async new(options) {
      const reply = await newMenu("Submenu", options);
      return new Submenu(reply[0], reply[1]);
    }
  }

  addMethods(Submenu, labelMethods);
  addMethods(Submenu, menuMethods);

  const MENU_COLOR_KEYS = [
    "textColor",
    "separatorColor",
    "backgroundColor",
    "disabledTextColor",
    "highlightColor",
    "highlightTextColor",
    "shadowColor",
    "borderColor",
  ];

  // The native side's resource id for the application's main menu.
  const MAIN_MENU_RID = 9;

  class Menu extends MenuItemBase {
    constructor(rid, id) {
      super(rid, id, "Menu");
    }

    static async new(options) {
      const reply = await newMenu("Menu", options);
      return new Menu(reply[0], reply[1]);
    }

    static async default() {
      const reply = await invoke("plugin:menu|create_default", {});
      return new Menu(reply[0], reply[1]);
    }

    static async mainMenu() {
      const reply = await invoke("plugin:menu|get", { rid: MAIN_MENU_RID, kind: "Menu", id: "" });
      if (!reply || reply[2] !== "Menu") {
        return null;
      }
      return new Menu(reply[0], reply[1]);
    }

    // Sets the look of the menus made from now on; colour records are written back as numbers.
    static async config(look) {
      const given = look !== null && look !== undefined;
      if (given) {
        for (const key of MENU_COLOR_KEYS) {
          const value = look[key];
          if (typeof value === "object" && value !== null) {
            look[key] = new Color(value.r, value.g, value.b, value.a).abgr;
          }
        }
      }
      await invoke("plugin:menu|config", given ? Object.assign({}, look) : {});
      return undefined;
    }

    static async removeWindowMenu(window) {
      return menuFromReply(await invoke("plugin:menu|remove_window_menu", { window: windowLabel(window) }));
    }

    async setAsWindowMenu(window) {
      return menuFromReply(await menuCommand(this, "set_as_window_menu", { window: windowLabel(window) }));
    }
  }

  addMethods(Menu, menuMethods);

  const PopupAlignment = { Left: 1, Top: 2, Right: 4, Bottom: 8, ReturnCmd: 16 };
  PopupAlignment[1] = "Left";
  PopupAlignment[2] = "Top";
  PopupAlignment[4] = "Right";
  PopupAlignment[8] = "Bottom";
  PopupAlignment[16] = "ReturnCmd";

  exportValue("menu", "Menu", Menu);
  exportGetter("menu", "PopupAlignment", function () {
    return PopupAlignment;
  });
  exportValue("menu", "Submenu", Submenu);
  exportValue("menu", "itemFromKind", itemFromKind);
